// Pool: the connections behind a shared DB handle (internal to
// lumet/database).
//
// Acquire hands a connection to one caller, reusing an idle one unless a
// fresh one is asked for, and waits while maxOpen are out. Release takes it
// back; a connection that failed as lost is closed, and so are the idle ones,
// since a server restart has broken them all. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "lumet/database/conn.h"

namespace lumet::xsql {

class Pool {
 public:
  Pool(ConnInfo info, PoolOptions opts) : info_(std::move(info)), opts_(std::move(opts)) {}
  ~Pool() { Close(); }

  Result<std::unique_ptr<Conn>> Acquire(bool fresh);
  void Release(std::unique_ptr<Conn> c, bool reusable);
  // Closes every idle connection.
  void DropIdle();
  // Refuses further Acquire calls and closes the idle connections.
  void Close();

  const ConnInfo& info() const { return info_; }
  const PoolOptions& options() const { return opts_; }

 private:
  const ConnInfo info_;
  const PoolOptions opts_;
  std::mutex mu_;  // guards idle_, open_, closed_
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // connections out plus idle
  bool closed_ = false;
};

}  // namespace lumet::xsql
