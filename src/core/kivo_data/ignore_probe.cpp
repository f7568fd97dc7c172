// KivoData: per-repository ignore trackers: probing a directory's rule files and deciding.
#include <array>

#include "core/kivo_data/data_internal.hpp"
#include "core/kivo_data/kivo_data.hpp"
#include "platform/text/utf8.hpp"

namespace kivo::core {

using platform::tracing::Level;

std::shared_ptr<IgnoreTracker> KivoData::get_or_create_ignore_tracker(std::string_view org, std::string_view repo) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::get_or_create_ignore_tracker", {"org", org}, {"repo", repo});
  RepoKey key{std::string(org), std::string(repo)};
  if (auto found = ignore_trackers_.get(key)) return *found;
  auto made = std::make_shared<IgnoreTracker>(global_ignore_.matcher);
  // A tracker inserted meanwhile by another task stays; ours is dropped.
  return ignore_trackers_.get_or_insert(key, std::move(made));
}

void KivoData::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::clear_ignore_tracker", {"org", org}, {"repo", repo});
  ignore_trackers_.remove(RepoKey{std::string(org), std::string(repo)});
}

bool KivoData::is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::is_ignored", {"org", org}, {"repo", repo}, {"path", path},
            {"is_dir", is_dir});
  auto tracker = ignore_trackers_.get(RepoKey{std::string(org), std::string(repo)});
  if (!tracker) return false;
  // The tracker asks each matcher about the path and, failing a decision, about its parent
  // directories: a path below an ignored directory is ignored, as git has it.
  return (*tracker)->is_ignored(path, is_dir);
}

std::shared_ptr<IgnoreTracker> KivoData::ignore_tracker(std::string_view org, std::string_view repo) const {
  auto tracker = ignore_trackers_.get(RepoKey{std::string(org), std::string(repo)});
  return tracker ? std::move(*tracker) : nullptr;
}

bool KivoData::ignore_files_probed(std::string_view org, std::string_view repo, std::string_view dir_path) const {
  auto tracker = ignore_trackers_.get(RepoKey{std::string(org), std::string(repo)});
  return tracker && (*tracker)->is_probed(dir_path);
}

rt::Task<DataResult<void>> KivoData::probe_ignore_files(std::string org, std::string repo, std::string dir_path,
                                                        TreeListing entries) {
  KIVO_SPAN(span, Level::Debug, kDataTarget, "KivoData::probe_ignore_files", {"org", org}, {"repo", repo},
            {"dir_path", dir_path});
  std::shared_ptr<IgnoreTracker> tracker = get_or_create_ignore_tracker(org, repo);
  if (tracker->is_probed(dir_path)) co_return DataResult<void>{};

  static constexpr std::array<std::string_view, 2> kRuleFiles = {".gitignore", ".kivoignore"};
  std::string rules;
  for (std::string_view name : kRuleFiles) {
    const client::RepoTreeEntry* entry = nullptr;
    for (const auto& e : entries) {
      if (e.name == name) {
        entry = &e;
        break;
      }
    }
    if (!entry) continue;
    const auto* blob = std::get_if<client::BackingOid::Blob>(&entry->oid.value);
    if (!blob) continue;  // a directory or a conflicted file of that name holds no rules
    auto bytes = co_await read_blob(org, repo, blob->id, 0, 0);
    if (!bytes) {
      platform::tracing::event(Level::Warn, kDataTarget, "failed to read ignore blob",
                               {{"err", to_string(bytes.error())}, {"name", name}, {"dir_path", dir_path}},
                               span.id());
      // Left unprobed, so that the next decision about this directory reads its rules again, and
      // the read's error is the caller's: decided without its rules, the directory's ignored files
      // would be sent to the service.
      co_return platform::Unexpected(std::move(bytes.error()));
    }
    if (auto valid = platform::validate_utf8(*bytes); !valid) {
      platform::tracing::event(Level::Warn, kDataTarget, "non-utf8 ignore blob, skipping",
                               {{"err", valid.error().to_string()},
                                {"name", name},
                                {"dir_path", dir_path}},
                               span.id());
      continue;
    }
    if (!rules.empty()) rules += '\n';
    rules += *bytes;
  }
  if (rules.empty()) {
    tracker->mark_probed(dir_path);
    co_return DataResult<void>{};
  }
  platform::tracing::event(Level::Debug, kDataTarget, "loaded per-dir ignore rules",
                           {{"dir_path", dir_path}, {"bytes", rules.size()}}, span.id());
  tracker->load_dir(dir_path, rules);
  co_return DataResult<void>{};
}

}  // namespace kivo::core
