/*
 * Keeps the smart_upgrade table: AddPackage checks and completes a package, then writes its row in
 * one transaction, and ListPackages reads the rows back. Path, name and hash are settled before
 * the transaction opens, so hashing a large file holds no database locks. Failures come back as a
 * Status, with the database's errors wrapped in what was being attempted.
 */
#include "orvoadmin/packages.h"

#include <sys/stat.h>

#include <filesystem>

#include "integrity/integrity.h"

namespace orvoadmin {

namespace fs = std::filesystem;
using lumet::Result;
using lumet::Status;

Result<std::string> FileSha256(const std::string& path) {
  return integrity::SHA256Files({path});
}

Result<Package> AddPackage(lumet::xsql::DB& db, Package p, bool makeDefault) {
  if (p.type != "ORVO_LINUX" && p.type != "ORVO_WINDOW")
    return Status::Errorf("invalid package type {}, give ORVO_LINUX or ORVO_WINDOW", p.type);
  if (p.version.empty() || p.version.size() > 64)
    return Status::Errorf("invalid package version, {}", p.version);
  std::error_code ec;
  fs::path abs = fs::absolute(p.path, ec);
  if (ec || p.path.empty()) return Status::Errorf("invalid package path, {}", p.path);
  // Tidies the text without following symbolic links: "/srv/a/../b" becomes "/srv/b".
  p.path = abs.lexically_normal().string();
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(p.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Status::Errorf("not a regular file, {}", p.path);
  if (p.name.empty()) p.name = abs.filename().string();
  if (p.hash.empty()) {
    auto h = FileSha256(p.path);
    if (!h.ok()) return h.status();
    p.hash = *h;
  }
  p.isDefault = makeDefault;

  auto tx = db.Begin();
  if (!tx.ok()) return tx.status().Wrap("fail to add package");
  auto r = tx->Exec(
      "insert into smart_upgrade (type, version, package_name, process_hash, real_file_path, "
      "`default`) values (?, ?, ?, ?, ?, ?) on duplicate key update package_name = "
      "values(package_name), process_hash = values(process_hash), real_file_path = "
      "values(real_file_path), `default` = values(`default`)",
      {p.type, p.version, p.name, p.hash, p.path, makeDefault ? "Y" : "N"});
  // Takes the mark from the type's other versions in the same transaction, so that other
  // connections never see two defaults after the commit.
  if (r.ok() && makeDefault)
    r = tx->Exec("update smart_upgrade set `default` = 'N' where type = ? and version <> ?",
                 {p.type, p.version});
  // The result of the rollback is dropped so that the caller gets the error that caused it.
  if (!r.ok()) {
    (void)tx->Rollback();
    return r.status().Wrap("fail to add package");
  }
  // Looks the number up by type and version because the insert may have updated an existing row
  // instead of making one.
  auto row = tx->QueryCol("select seq from smart_upgrade where type = ? and version = ?",
                          {p.type, p.version});
  if (row.ok() && row->valid()) p.seq = (*row)[0].Int64();
  if (Status st = tx->Commit(); !st.ok()) return st.Wrap("fail to add package");
  return p;
}

Result<std::vector<Package>> ListPackages(lumet::xsql::Querier& db) {
  auto r = db.Query(
      "select seq, type, version, package_name, process_hash, real_file_path, `default` "
      "from smart_upgrade order by type, version");
  if (!r.ok()) return r.status().Wrap("fail to list packages");
  std::vector<Package> out;
  while (r->Next())
    out.push_back({(*r)["seq"].Int64(), (*r)["type"].String(), (*r)["version"].String(),
                   (*r)["package_name"].String(), (*r)["process_hash"].String(),
                   (*r)["real_file_path"].String(), (*r)["default"].String() == "Y"});
  return out;
}

}  // namespace orvoadmin
