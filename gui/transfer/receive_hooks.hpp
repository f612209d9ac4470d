#pragma once
// What a joining session's receive tells the window about files: each catalog the host sends
// rebuilds the received-files list, keeping every file's state by its key, and each stored file
// marks its requested row saved with the file's average rate.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/report/progress.hpp"
#include "core/manifest.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/session_status.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

struct CatalogHook {
  Shared<SessionStatus> status;
  std::uint64_t epoch = 0;
  RepaintHandle repaint;
};

struct FileReadyHook {
  std::shared_ptr<ProgressMeter> meter;  // its last file's bytes and time give the rate
  Shared<SessionStatus> status;
  std::uint64_t epoch = 0;
  RepaintHandle repaint;
};

// The list in catalog order; a row whose key was listed before keeps that row's state (the last
// such row's), a new one is offered. Rates start again at 0.
void on_catalog(const CatalogHook& hook, const std::vector<FileManifest>& files);

// `path` is where the file was stored (any prefix before the transfer's own path is fine). The
// first requested row whose `rel_path` ends the path at a "/" boundary is marked saved, else the
// first requested one of the path's file name; none matching: nothing is marked. A "\" is part of
// a name, as Linux file names allow.
void on_file_ready(const FileReadyHook& hook, std::string_view path);

// The rate of `bytes` moved in `elapsed_ms`: 0 under one millisecond.
double file_rate(std::uint64_t bytes, std::uint64_t elapsed_ms);

}  // namespace quarn::gui
