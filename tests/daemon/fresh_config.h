// A configuration holder on a file of the test's own, made afresh for each
// case from a record the case describes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "models/models.h"
#include "support/temp_dir.h"

namespace kv::testing {

class FreshConfig {
 public:
  // A new file from a record with the GUID "guid-1" and the central server,
  // changed further by adjust.
  models::ConfigManager& Fresh(const std::string& server, const std::function<void(models::Config&)>& adjust) {
    manager_.reset();
    std::filesystem::remove(path());
    manager_ = std::make_unique<models::ConfigManager>(path(), [&] {
      models::Config cfg = models::NewConfigWithGUID("guid-1");
      cfg.ConfigServer = server;
      adjust(cfg);
      return cfg;
    });
    return *manager_;
  }
  // The record as it is in the file.
  models::Config Stored() const {
    models::Config cfg;
    EXPECT_TRUE(models::DecodeOver(cfg, ReadText(path())).has_value());
    return cfg;
  }
  std::string path() const { return dir_.File("config.json"); }

 private:
  TempDir dir_;
  std::unique_ptr<models::ConfigManager> manager_;
};

}  // namespace kv::testing
