// An update server for tests: zip packages of single files and a manifest, served by a real HTTP
// server on 127.0.0.1, with a count of the requests for each path. Packages are built with libzip.
// Header-only; tests that include it link the update model and libzip.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/update_info.h"
#include "support/local_http_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "utils/hash_wrapper.h"

namespace lxu::testing {

class PackageServer {
 public:
  PackageServer()
      : server_([this](httplib::Server& s) {
          s.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::function<void()> hook;
            {
              std::lock_guard lock(mu_);
              if (const auto found = hooks_.find(request.path); found != hooks_.end())
                hook = found->second;
            }
            if (hook) hook();
            std::lock_guard lock(mu_);
            // Counted before the answer leaves, so a client that has its answer sees the count.
            requests_.push_back(request.path);
            const auto found = bodies_.find(request.path);
            if (found == bodies_.end()) {
              response.status = 404;
              response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
              return;
            }
            response.set_content(found->second, "application/octet-stream");
          });
        }) {}

  // Serves `body` at `path` (a manifest, a broken package).
  void Serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }

  // Runs `hook` on the server's thread before each answer for `path` (it must bound its own waits).
  void BeforeAnswer(const std::string& path, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hooks_[path] = std::move(hook);
  }

  // A package at /packages/<version>/<zipName> holding `entries`, and the manifest entry that names
  // it: `name` in folder `path` with the MD5 of `content`, the package's URL, size and MD5.
  UpdateFile AddPackage(const std::string& version, const std::string& path,
                        const std::string& name, const std::string& content,
                        const std::vector<ZipEntry>& entries, const std::string& zipName) {
    const std::string archive = dir_ / ("package" + std::to_string(++packages_) + ".zip");
    if (const std::string err = WriteZip(archive, entries); !err.empty())
      throw std::runtime_error(err);
    const std::string bytes = ReadFile(archive);
    const std::string url_path = "/packages/" + version + "/" + zipName;
    Serve(url_path, bytes);
    UpdateFile file;
    file.Name = name;
    file.Path = path;
    file.MD5 = hash_wrapper::GetStringMd5(content);
    file.ZipName = zipName;
    file.ZipUrl = Url(url_path);
    file.ZipSize = static_cast<std::intptr_t>(bytes.size());
    file.ZipMd5 = hash_wrapper::GetStringMd5(bytes);
    return file;
  }

  // The usual package: one top-level entry `name` holding `content`, as <name>.zip.
  UpdateFile AddFile(const std::string& version, const std::string& path, const std::string& name,
                     const std::string& content) {
    return AddPackage(version, path, name, content, {FileEntry(name, content)}, name + ".zip");
  }

  std::string Url(const std::string& path) const { return server_.Url(path); }

  // What is served at `path` ("" when nothing is).
  std::string Body(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto found = bodies_.find(path);
    return found == bodies_.end() ? "" : found->second;
  }

  // How many requests asked for `path`.
  int Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
  }
  // The paths of every request so far, in order.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  TempDir dir_;
  int packages_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<std::string> requests_;
  LocalHttpServer server_;  // last: stops before the bodies go
};

}  // namespace lxu::testing
