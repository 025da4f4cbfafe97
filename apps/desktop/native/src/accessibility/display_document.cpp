/*
 * Keeps two display values in one JSON file, reading it leniently and saving by rewriting the
 * whole document with one key changed. Direct saves run on the caller's thread under a writer
 * lock. Zoom saves can instead go through a one-slot queue drained by a detached thread, where a
 * newer level overwrites one still waiting. That queue has its own mutex, released during disk
 * work so callers can go on posting levels.
 */
#include "accessibility/display_document.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ranges>
#include <system_error>
#include <thread>
#include <utility>

#include "storage/json_document.h"
#include "storage/paths.h"

namespace desk {
namespace {

std::filesystem::path display_document_path() { return desk_support_dir() / "display.json"; }

// The document is read, changed and written whole: one writer at a time.
std::mutex& writer_lock() {
  static std::mutex lock;
  return lock;
}

json read_object() {
  auto document = read_json(display_document_path());
  // An unreadable or non-object document becomes an empty object, so the next save replaces it
  // with just the key being saved.
  return document && document->is_object() ? std::move(*document) : json::object();
}

Result<> replace(const char* key, json value) {
  const std::lock_guard hold(writer_lock());
  json document = read_object();
  document[key] = std::move(value);
  return write_json_atomic(display_document_path(), document);
}

bool valid_zoom(double zoom) {
  return std::isfinite(zoom) && zoom >= std::ranges::min(kZoomLevels) &&
         zoom <= std::ranges::max(kZoomLevels);
}

}  // namespace

double step_zoom(double current, ZoomStep step) {
  // Levels a hair apart count as the same, so a stored 1.1000001 steps on.
  constexpr double kSame = 0.001;
  switch (step) {
    case ZoomStep::Reset:
      return kDefaultZoom;
    case ZoomStep::In: {
      const auto next = std::ranges::find_if(kZoomLevels, [&](double z) { return z > current + kSame; });
      return next == std::end(kZoomLevels) ? std::ranges::max(kZoomLevels) : *next;
    }
    case ZoomStep::Out: {
      // Searching from the top finds the nearest lower level: 1.2 steps out to 1.1, and 0.5 finds
      // none and stays 0.5.
      const auto below = std::ranges::find_if(std::views::reverse(kZoomLevels),
                                              [&](double z) { return z < current - kSame; });
      return below == std::views::reverse(kZoomLevels).end() ? std::ranges::min(kZoomLevels) : *below;
    }
  }
  return kDefaultZoom;
}

DisplaySettings read_display_settings() {
  DisplaySettings settings;
  const json document = read_object();
  if (const auto zoom = document.find("zoom"); zoom != document.end() && zoom->is_number()) {
    if (const double value = zoom->get<double>(); valid_zoom(value)) settings.zoom = value;
  }
  if (const auto choice = document.find("screen_reader");
      choice != document.end() && choice->is_boolean()) {
    settings.screen_reader = choice->get<bool>();
  }
  return settings;
}

Result<> save_zoom(double zoom) {
  // An out-of-range level is not clamped: 4.0 is stored as 1.0, not 3.0.
  return replace("zoom", valid_zoom(zoom) ? zoom : kDefaultZoom);
}

Result<> save_screen_reader_choice(bool enabled) { return replace("screen_reader", enabled); }

namespace {

struct ZoomSaves {
  std::mutex mutex;
  std::condition_variable idle;
  std::optional<double> pending;
  bool writing = false;
};

ZoomSaves& zoom_saves() {
  static ZoomSaves saves;
  return saves;
}

void write_pending_zooms(ZoomSaves& saves) {
  std::unique_lock lock(saves.mutex);
  while (saves.pending) {
    // Emptied before unlocking, so a level posted during the write is seen by the next loop check.
    // If 1.25 and then 1.5 arrive while 1.1 is written, only 1.5 follows.
    const double level = *std::exchange(saves.pending, std::nullopt);
    lock.unlock();
    (void)save_zoom(level);
    lock.lock();
  }
  // Cleared under the same lock that found nothing pending; otherwise a level posted in between
  // would be left with no writer.
  saves.writing = false;
  saves.idle.notify_all();
}

}  // namespace

void save_zoom_soon(double zoom) {
  ZoomSaves& saves = zoom_saves();
  {
    // This scope must end before the fallback below, which locks the same non-recursive mutex.
    std::lock_guard lock(saves.mutex);
    saves.pending = zoom;
    if (saves.writing) return;
    // Set before the thread exists, so finish_zoom_saves also waits for a writer that has yet to
    // start.
    saves.writing = true;
  }
  try {
    std::thread([&saves] { write_pending_zooms(saves); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: written here, late rather than never.
    write_pending_zooms(saves);
  }
}

void finish_zoom_saves() {
  ZoomSaves& saves = zoom_saves();
  std::unique_lock lock(saves.mutex);
  saves.idle.wait(lock, [&saves] { return !saves.writing; });
}

}  // namespace desk
