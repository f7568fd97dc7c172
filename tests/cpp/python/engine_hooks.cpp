/*
 * Python-callable test hooks, each wrapped in guarded. They start a shared local service, read the
 * configuration and repository state of the engine behind a mounted filesystem object, or record
 * tracing output. Hooks that take a filesystem first pass it through connected(), which either
 * yields the mounted filesystem or sets TypeError so the hook returns null. The builders pass each
 * new reference to Py_BuildValue with the "N" code, which takes ownership of it. The capture hooks
 * share g_capture: capture_start replaces and installs it, capture_text reads it, and capture_stop
 * only detaches it as the sink.
 */
#include "engine_hooks.hpp"

#include <memory>
#include <string>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/tracing.hpp"
#include "python/bridge.hpp"
#include "python/call_guard.hpp"
#include "python/filesystem.hpp"
#include "test_harness.hpp"

namespace kivo::py::testing {

namespace {

namespace tracing = platform::tracing;
namespace rt = platform::rt;

devserver::Harness* g_harness = nullptr;  // lives to the end of the program
// After capture_stop this is kept, so capture_text still returns the last recording; before any
// capture_start it is null and capture_text returns empty text.
std::shared_ptr<tracing::CapturingSink> g_capture;

// The size is passed explicitly, so embedded NUL bytes are kept instead of ending the string.
PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

const MountedFilesystem* connected(PyObject* fs) {
  const MountedFilesystem* mounted = mounted_of(fs);
  if (mounted == nullptr || !mounted->fs) {
    PyErr_SetString(PyExc_TypeError, "a connected _NativeKivoFileSystem is needed");
    return nullptr;
  }
  return mounted;
}

PyObject* revision_object(const std::optional<client::Revision>& revision) {
  // None when no revision is set. Otherwise it is a pair: ("change", to_reverse_hex of the id) or
  // ("bookmark", name).
  if (!revision) Py_RETURN_NONE;
  if (const auto* change = std::get_if<client::Revision::Change>(&revision->value)) {
    return Py_BuildValue("(sN)", "change", text(client::to_reverse_hex(change->id)));
  }
  return Py_BuildValue("(sN)", "bookmark", text(std::get<client::Revision::Bookmark>(revision->value).name));
}

PyObject* org_object(const core::ll::OrgConfig& org) {
  PyObject* repos = PyList_New(0);
  for (const auto& [name, revision] : org.repos) {
    PyObject* pair = Py_BuildValue("(NN)", text(name), revision_object(revision));
    PyList_Append(repos, pair);
    Py_DECREF(pair);
  }
  // Py_None is borrowed, so the else branch adds a reference; each branch then hands "N" one owned
  // reference.
  PyObject* mounted = Py_None;
  if (org.mounted_repos) {
    mounted = PyList_New(0);
    for (const auto& name : *org.mounted_repos) {
      PyObject* item = text(name);
      PyList_Append(mounted, item);
      Py_DECREF(item);
    }
    // Sorting makes the reported list independent of the container's iteration order.
    PyList_Sort(mounted);
  } else {
    Py_INCREF(mounted);
  }
  // Only the key's length is exposed, never its text.
  return Py_BuildValue("{s:N,s:N,s:N,s:n}", "name", text(org.name), "repos", repos, "mounted", mounted, "key_length",
                       static_cast<Py_ssize_t>(org.api_key.size()));
}

PyObject* disk_cache_object(const core::ll::DiskCacheSetting& disk) {
  using Kind = core::ll::DiskCacheSetting::Kind;
  switch (disk.kind) {
    case Kind::Disabled: return Py_BuildValue("(s)", "Disabled");
    case Kind::Auto: return Py_BuildValue("(sN)", "Auto", text(disk.path));
    case Kind::Enabled: return Py_BuildValue("(sNK)", "Enabled", text(disk.path), disk.max_size_bytes);
  }
  // Reached only for a kind outside the three handled cases.
  Py_RETURN_NONE;
}

// The repository is opened before its commit is asked for. A failure in either step is mapped
// through fs_error_to_py and returned as Unexpected, and the later step does not run.
rt::Task<Outcome<std::string>> commit_work(FsHandle engine, std::string org, std::string repo) {
  auto opened = co_await engine.engine()->ensure_repo(org, repo);
  if (!opened) co_return platform::Unexpected(fs_error_to_py(std::move(opened.error())));
  auto commit = co_await engine.engine()->current_commit_oid(std::move(org), std::move(repo));
  if (!commit) co_return platform::Unexpected(fs_error_to_py(std::move(commit.error())));
  co_return client::to_hex(*commit);
}

void append_field(std::string& out, const std::pair<std::string, tracing::FieldValue>& field) {
  out += field.first;
  out += '=';
  out += tracing::to_string(field.second);
  out += ' ';
}

}  // namespace

PyObject* service_addresses(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    std::string json;
    // The lock is released because building the harness and its addresses may block. No Python API
    // is used until it is taken back. The harness is built on the first call and reused
    // afterwards.
    Py_BEGIN_ALLOW_THREADS;
    if (g_harness == nullptr) g_harness = new devserver::Harness();
    json = g_harness->addresses().to_json().dump();
    Py_END_ALLOW_THREADS;
    return text(json);
  });
}

PyObject* engine_settings(PyObject*, PyObject* fs) {
  return guarded([&]() -> PyObject* {
    const MountedFilesystem* mounted = connected(fs);
    if (mounted == nullptr) return nullptr;
    const core::ll::EngineConfig& config = mounted->fs.engine()->config();
    PyObject* orgs = PyList_New(0);
    for (const auto& org : config.orgs) {
      PyObject* item = org_object(org);
      PyList_Append(orgs, item);
      Py_DECREF(item);
    }
    // "org" is the org this filesystem is mounted for; "orgs" lists every org in the engine's
    // configuration.
    return Py_BuildValue("{s:N,s:N,s:N,s:N,s:N,s:N}", "org", text(mounted->org), "orgs", orgs, "access_mode",
                         text(std::string(client::debug_name(config.access_mode))), "disk_cache",
                         disk_cache_object(config.disk_cache), "api_base_url", text(config.api_base_url), "vcs_url",
                         text(config.vcs_url));
  });
}

PyObject* current_commit(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "current_commit(fs, repo)");
    const MountedFilesystem* mounted = connected(args[0]);
    if (mounted == nullptr) return nullptr;
    return hand_over(commit_work(mounted->fs, mounted->org, text_of(args[1])));
  });
}

PyObject* turn_waiters(PyObject*, PyObject* fs) {
  return guarded([&]() -> PyObject* {
    const MountedFilesystem* mounted = connected(fs);
    if (mounted == nullptr) return nullptr;
    // A snapshot taken at call time; it can change as soon as the lock is released.
    return PyLong_FromSize_t(mounted->fs.engine()->repo_turns().waiting());
  });
}

PyObject* capture_start(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    // Each start makes a fresh sink, so anything recorded earlier is dropped.
    g_capture = std::make_shared<tracing::CapturingSink>();
    tracing::set_sink(g_capture);
    Py_RETURN_NONE;
  });
}

PyObject* capture_text(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    std::string out;
    if (g_capture) {
      // All spans come first, then all events. Each one is a line "target name key=value ...",
      // with a trailing space before the newline.
      for (const auto& span : g_capture->spans()) {
        out += span.target + " " + span.name + " ";
        for (const auto& field : span.fields) append_field(out, field);
        out += '\n';
      }
      for (const auto& event : g_capture->events()) {
        out += event.target + " " + event.message + " ";
        for (const auto& field : event.fields) append_field(out, field);
        out += '\n';
      }
    }
    return text(out);
  });
}

PyObject* capture_stop(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    // Only the sink is detached; g_capture stays readable.
    tracing::set_sink(nullptr);
    Py_RETURN_NONE;
  });
}

}  // namespace kivo::py::testing
