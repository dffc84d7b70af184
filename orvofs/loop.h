// The request loop of the mount: a fixed set of threads, each reading the
// kernel's requests into a buffer of its own, which a held write may take
// over instead of copying the bytes out of it.
//
// libfuse's own loop starts and ends worker threads as the load changes
// (thousands of them during a tar extraction) and gives a write's bytes
// only in a buffer it reuses at once.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstddef>

#include "orvofs/write_behind.h"

namespace orvo::fs {

// Serves the session's requests on threads threads until it is unmounted
// or a signal ends it (fuse_set_signal_handlers). Answers 0, or the
// negative errno of a failed read of the device.
int ServeRequests(fuse_session* se, int threads);

// Inside an operation served by ServeRequests: the buffer the request was
// read into, when [data, data + size) lies in it; the thread reads its next
// request into a new one. Empty otherwise.
OwnedBytes TakeRequestBuffer(const char* data, size_t size);

}  // namespace orvo::fs
