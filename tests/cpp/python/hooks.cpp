#include "hooks.hpp"

#include "engine_hooks.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/service_client.hpp"
#include "client/vcs.hpp"
#include "patience.hpp"
#include "platform/panic.hpp"
#include "platform/rt/semaphore.hpp"
#include "python/bridge.hpp"
#include "python/call_guard.hpp"
#include "python/convert.hpp"
#include "python/epoch.hpp"
#include "python/filesystem.hpp"
#include "test_harness.hpp"

namespace kivo::py::testing {

namespace {

namespace rt = platform::rt;

// ---- works that wait at a gate ----

// A named gate: the works held at it wait for its permits, and its counters count only its works,
// so that a permit or a work another test left behind never reaches this one. Gates are retired
// (opened for good) after each test; a retired gate is never destroyed, as its works may still
// hold it, and the next hold under its name gets a new, closed one.
struct Gate {
  rt::Semaphore permits{0};
  std::atomic<int> started{0}, finished{0}, dropped{0};
  bool idle() const { return started.load() == finished.load() + dropped.load(); }
};

std::mutex& g_gates_mutex = *new std::mutex;
auto& g_gates = *new std::map<std::string, Gate*>;  // the gates in use, by name
auto& g_retired = *new std::vector<Gate*>;          // open for good, kept for their works

Gate& gate_named(const std::string& name) {
  std::lock_guard lk(g_gates_mutex);
  Gate*& g = g_gates[name];
  if (g == nullptr) g = new Gate;
  return *g;
}

// Counts a work's start, and at its end whether it finished or was dropped at a suspension point.
struct WorkProbe {
  Gate& gate;
  bool finished = false;
  explicit WorkProbe(Gate& g) : gate(g) { ++gate.started; }
  ~WorkProbe() { ++(finished ? gate.finished : gate.dropped); }
  WorkProbe(const WorkProbe&) = delete;
  WorkProbe& operator=(const WorkProbe&) = delete;
};

// Waits at `gate` for a permit (one of a retired gate passes at once), then yields tag.
rt::Task<Outcome<std::string>> held_work(Gate& gate, std::string tag) {
  WorkProbe probe(gate);
  auto wait = gate.permits.acquire();
  auto permit = co_await std::move(wait);
  if (permit) permit->forget();
  probe.finished = true;
  co_return tag;
}

template <class T>
rt::Task<Outcome<T>> ready(Outcome<T> outcome) {
  co_return outcome;
}

rt::Task<Outcome<Unit>> panicking_work(std::string message) {
  throw platform::Panic(message);
  co_return Unit{};
}

// The arguments (tag, gate=tag) of hold and eager_hold: the gate, and the tag; null with the
// error set when they do not fit.
Gate* hold_arguments(PyObject* const* args, Py_ssize_t nargs, std::string& tag) {
  if (nargs < 1 || nargs > 2 || !PyUnicode_Check(args[0]) || (nargs == 2 && !PyUnicode_Check(args[1]))) {
    PyErr_SetString(PyExc_TypeError, "hold(tag, gate=tag): texts");
    return nullptr;
  }
  tag = text_of(args[0]);
  return &gate_named(nargs == 2 ? text_of(args[1]) : tag);
}

PyObject* hold(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    std::string tag;
    Gate* gate = hold_arguments(args, nargs, tag);
    return gate ? hand_over(held_work(*gate, std::move(tag))) : nullptr;
  });
}

// The same work started in the call itself: it ends there when a permit is free, else it goes
// on on a worker once it waits at the gate.
PyObject* eager_hold(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    std::string tag;
    Gate* gate = hold_arguments(args, nargs, tag);
    return gate ? hand_over_eager(held_work(*gate, std::move(tag))) : nullptr;
  });
}

PyObject* eager_fail(PyObject*, PyObject* message) {
  return guarded([&]() -> PyObject* {
    return hand_over_eager(ready<Unit>(platform::Unexpected(PendingError{ExcClass::FileNotFoundError, text_of(message)})));
  });
}

PyObject* eager_panic(PyObject*, PyObject* message) {
  return guarded([&]() -> PyObject* { return hand_over_eager(panicking_work(text_of(message))); });
}

// The arguments (gate, n) of release and release_and_wait; null with the error set when they do not fit.
Gate* gate_and_count(PyObject* const* args, Py_ssize_t nargs, std::size_t& n) {
  if (nargs != 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "(gate, n)");
    return nullptr;
  }
  n = PyLong_AsSize_t(args[1]);
  if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
  return &gate_named(text_of(args[0]));
}

// Lets n works held at the gate through (or the next n that come to it).
PyObject* release(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    std::size_t n = 0;
    Gate* gate = gate_and_count(args, nargs, n);
    if (gate == nullptr) return nullptr;
    gate->permits.add_permits(n);
    Py_RETURN_NONE;
  });
}

// Releases n works of the gate and waits, still holding the interpreter lock, until they have
// finished, so that their completions pile up behind the lock. False if they do not (a hang).
PyObject* release_and_wait(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    std::size_t n = 0;
    Gate* gate = gate_and_count(args, nargs, n);
    if (gate == nullptr) return nullptr;
    const int target = gate->finished.load() + static_cast<int>(n);
    gate->permits.add_permits(n);
    return PyBool_FromLong(wait_for_state([&] { return gate->finished.load() >= target; }));
  });
}

PyObject* counters(PyObject*, PyObject* name) {
  return guarded([&]() -> PyObject* {
    if (!PyUnicode_Check(name)) return PyErr_Format(PyExc_TypeError, "counters(gate)");
    Gate& g = gate_named(text_of(name));
    return Py_BuildValue("{s:i,s:i,s:i}", "started", g.started.load(), "finished", g.finished.load(), "dropped",
                         g.dropped.load());
  });
}

// Retires every gate: opens it for good (its works, now and later, pass) and waits, without the
// interpreter lock, until none of its works is still held. The number of works that were; -1 if
// some are still held at the end of the test's patience (a hang).
PyObject* retire_gates(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    std::vector<Gate*> gates;
    {
      std::lock_guard lk(g_gates_mutex);
      for (auto& [name, g] : g_gates) gates.push_back(g);
      g_gates.clear();
      g_retired.insert(g_retired.end(), gates.begin(), gates.end());
    }
    int held = 0;
    for (Gate* g : gates) {
      held += g->started.load() - g->finished.load() - g->dropped.load();
      g->permits.close();  // a closed gate fails every wait, and held_work passes on a failed wait
    }
    bool idle = false;
    Py_BEGIN_ALLOW_THREADS;
    idle = wait_for_state([&] { return std::ranges::all_of(gates, [](Gate* g) { return g->idle(); }); });
    Py_END_ALLOW_THREADS;
    return PyLong_FromLong(idle ? held : -1);
  });
}

// A work that yields a value of the named result kind at once.
PyObject* value(PyObject*, PyObject* kind_obj) {
  return guarded([&]() -> PyObject* {
    const std::string kind = text_of(kind_obj);
    if (kind == "unit") return hand_over(ready<Unit>(Unit{}));
    if (kind == "bytes") return hand_over(ready<Bytes>(Bytes{'h', 'i', 0, 0xff}));
    if (kind == "true") return hand_over(ready<bool>(true));
    if (kind == "text") return hand_over(ready<std::string>(std::string("caf\xc3\xa9")));
    if (kind == "texts") return hand_over(ready<std::vector<std::string>>(std::vector<std::string>{"b", "a"}));
    if (kind == "stat") {
      return hand_over(ready<FsStatValue>(FsStatValue{false, true, false, 0755, 4096, -1500.0}));
    }
    if (kind == "change") {
      return hand_over(ready<ChangeInfoValue>(ChangeInfoValue{std::string(32, 'z'), std::string(40, 'a')}));
    }
    if (kind == "changes") {
      return hand_over(ready<std::vector<ChangeInfoValue>>(std::vector<ChangeInfoValue>{
          {std::string(32, 'k'), std::string(40, '1')}, {std::string(32, 'l'), std::string(40, '2')}}));
    }
    if (kind == "exec") return hand_over(ready<ScriptOutput>(ScriptOutput{Bytes{'o', 'k'}, Bytes{}, -3}));
    PyErr_SetString(PyExc_ValueError, "unknown kind");
    return nullptr;
  });
}

// A work that fails with the named exception class and message.
PyObject* fail(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "fail(kind, message)");
    const std::string kind = text_of(args[0]);
    static const std::pair<const char*, ExcClass> kKinds[] = {
        {"ValueError", ExcClass::ValueError},
        {"FileNotFoundError", ExcClass::FileNotFoundError},
        {"FileExistsError", ExcClass::FileExistsError},
        {"IsADirectoryError", ExcClass::IsADirectoryError},
        {"NotADirectoryError", ExcClass::NotADirectoryError},
        {"NotImplementedError", ExcClass::NotImplementedError},
        {"OSError", ExcClass::OSError},
        {"RuntimeError", ExcClass::RuntimeError},
    };
    for (auto& [name, cls] : kKinds) {
      if (kind == name) return hand_over(ready<Unit>(platform::Unexpected(PendingError{cls, text_of(args[1])})));
    }
    return PyErr_Format(PyExc_ValueError, "unknown kind");
  });
}

PyObject* panic_in_task(PyObject*, PyObject* message) {
  return guarded([&]() -> PyObject* { return hand_over(panicking_work(text_of(message))); });
}

PyObject* panic_in_call(PyObject*, PyObject* message) {
  return guarded([&]() -> PyObject* { throw platform::Panic(text_of(message)); });
}

// A work that fails with the named path-filesystem error, through fs_error_to_py.
PyObject* fs_fail(PyObject*, PyObject* case_obj) {
  return guarded([&]() -> PyObject* {
    using core::fs::FsError;
    using core::ll::LlError;
    const std::string name = text_of(case_obj);
    std::optional<FsError> e;
    if (name == "not_found") e = FsError::not_found("/acme/web/missing");
    if (name == "not_found_bytes") e = FsError::not_found("/a/\xff\xfe" "b");
    if (name == "already_exists") e = FsError::already_exists("/acme/web/d");
    if (name == "is_directory") e = FsError::is_directory("/acme/web");
    if (name == "not_directory") e = FsError::not_directory("/acme/web/f");
    if (name == "symlink_loop") e = FsError::symlink_loop("/acme/web/loop");
    if (name == "invalid_argument") e = FsError::invalid_argument("not a symlink");
    if (name == "name_too_long") e = FsError::name_too_long(4097, 4096);
    if (name == "ll_not_repo_interior") e = FsError(LlError::not_repo_interior(7));
    if (name == "ll_outside_repo_interior") e = FsError(LlError::outside_repo_interior(7));
    if (name == "ll_path_not_found") e = FsError(LlError::path_not_found(3, "x"));
    if (name == "ll_not_empty") e = FsError(LlError::not_empty(3, "d"));
    if (name == "ll_symlink_loop") e = FsError(LlError::symlink_loop());
    if (name == "ll_is_directory") e = FsError(LlError::is_directory(4));
    if (name == "ll_not_directory") e = FsError(LlError::not_directory(4));
    if (name == "ll_unsupported") e = FsError(LlError::unsupported("hard links"));
    if (name == "ll_not_mounted") e = FsError(LlError::not_mounted("acme", "web"));
    if (name == "ll_stale") e = FsError(LlError::stale(9));
    if (name == "ll_invalid_argument") e = FsError(LlError::invalid_argument("inode is not a symlink"));
    if (name == "ll_data_read_only") e = FsError(LlError::data(core::DataError::read_only()));
    if (name == "ll_data_repo_not_found") e = FsError(LlError::data(core::DataError::repo_not_found("acme", "nope")));
    if (name == "ll_data_fault") e = FsError(LlError::data(core::DataError::internal("lost")));
    if (name == "ll_fault") e = FsError(LlError::fault("table lost its root"));
    if (!e) return PyErr_Format(PyExc_ValueError, "unknown case");
    return hand_over(ready<Unit>(platform::Unexpected(fs_error_to_py(std::move(*e)))));
  });
}

// A _NativeKivoFileSystem as connect makes it, without an engine: its methods bind and convert.
PyObject* make_filesystem(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { return to_python(MountedFilesystem{"acme", nullptr}); });
}

// The argument conversions, run directly: the converted value back as a Python value.
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "convert(kind, value)");
    const std::string kind = text_of(args[0]);
    PyObject* v = args[1] == Py_None && kind.starts_with("absent-") ? nullptr : args[1];
    if (kind == "text") {
      auto r = extract_text(v, "path");
      return r ? PyBytes_FromStringAndSize(r->data(), static_cast<Py_ssize_t>(r->size())) : nullptr;
    }
    if (kind == "flag" || kind == "absent-flag") {
      auto r = extract_flag(v, "recursive");
      return r ? PyBool_FromLong(*r) : nullptr;
    }
    if (kind == "u32") {
      auto r = extract_u32(v, "mode");
      return r ? PyLong_FromUnsignedLong(*r) : nullptr;
    }
    if (kind == "u64") {
      auto r = extract_u64(v, "limit");
      return r ? PyLong_FromUnsignedLongLong(*r) : nullptr;
    }
    if (kind == "content") {
      auto r = extract_content(v, "content");
      return r ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->data()), static_cast<Py_ssize_t>(r->size()))
               : nullptr;
    }
    if (kind == "epoch") {
      auto ms = extract_f64(v, "atime_ms");
      if (!ms) return nullptr;
      auto t = epoch_ms_to_system_time("atime_ms", *ms);
      if (!t) return raise(PendingError{ExcClass::ValueError, t.error()});
      return Py_BuildValue("(LI)", static_cast<long long>(t->seconds), t->nanos);
    }
    if (kind == "env") {
      auto r = extract_text_dict(v, "env");
      if (!r) return nullptr;
      PyObject* list = PyList_New(0);
      for (auto& [k, val] : *r) {
        PyObject* pair = Py_BuildValue("(s#s#)", k.data(), static_cast<Py_ssize_t>(k.size()), val.data(),
                                       static_cast<Py_ssize_t>(val.size()));
        PyList_Append(list, pair);
        Py_DECREF(pair);
      }
      return list;
    }
    return PyErr_Format(PyExc_ValueError, "unknown kind");
  });
}

// ---- a call to the local service held by a delay fault ----

struct Service {
  devserver::Harness harness;
  std::shared_ptr<client::VcsClient> client;
  client::BlobId readme;
};

Service* g_service = nullptr;

Service* make_service() {
  devserver::HarnessOptions options;
  options.control_http = false;
  auto* s = new Service{devserver::Harness(options), nullptr, {}};
  auto made = client::ServiceClient::create(s->harness.api_key(), s->harness.rest_base_url(), s->harness.grpc_url());
  if (!made) throw std::runtime_error("no service client");
  s->client = client::VcsClient::create(**made, client::SecretText(devserver::kTestApiKey), "repo-web",
                                        client::RetryConfig{});
  auto main = s->harness.bookmark_commit("repo-web", "main");
  auto root = s->harness.root_tree("repo-web", main);
  auto entries = rt::block_on(s->client->list_tree(client::TreeId(root.bytes), std::nullopt).collect());
  if (!entries) throw std::runtime_error("no listing");
  for (auto& e : *entries) {
    if (e.name() == "README.md") {
      std::array<std::uint8_t, 20> bytes{};
      std::copy_n(reinterpret_cast<const std::uint8_t*>(e.target_oid().value().data()), 20, bytes.begin());
      s->readme = client::BlobId(bytes);
    }
  }
  return s;
}

rt::Task<Outcome<std::string>> blob_work(std::shared_ptr<client::VcsClient> c, client::BlobId id) {
  auto call = c->get_blob(id, 0, 0);
  auto r = co_await std::move(call);
  if (!r) co_return platform::Unexpected(PendingError{ExcClass::OSError, client::to_string(r.error())});
  co_return std::move(*r);
}

// Starts the service once and makes its next GetBlob calls wait (for cancellation) 30 s.
PyObject* service_hold_blobs(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    Py_BEGIN_ALLOW_THREADS;
    if (g_service == nullptr) g_service = make_service();
    g_service->harness.reset(true);
    g_service->harness.control().add_fault(devserver::GrpcFault{.method = "GetBlob", .times = -1, .delay_ms = 30000});
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
  });
}

PyObject* service_blob(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { return hand_over(blob_work(g_service->client, g_service->readme)); });
}

// Waits (without the interpreter lock) until the service has received `n` GetBlob calls.
PyObject* service_wait_calls(PyObject*, PyObject* n) {
  return guarded([&]() -> PyObject* {
    const auto count = static_cast<std::uint64_t>(PyLong_AsLong(n));
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS;
    ok = g_service->harness.control().wait_count("GetBlob", count, kTestPatience);
    Py_END_ALLOW_THREADS;
    return PyBool_FromLong(ok);
  });
}

// The gRPC status the service answered its last GetBlob call with (-1 while it runs).
PyObject* service_last_status(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    auto log = g_service->harness.control().log("GetBlob");
    return PyLong_FromLong(log.empty() ? -2 : log.back().status);
  });
}

PyMethodDef g_methods[] = {
    {"hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hold)), METH_FASTCALL,
     "hold(tag, gate=tag): a work that waits at the named gate, then yields tag"},
    {"eager_hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&eager_hold)), METH_FASTCALL,
     "eager_hold(tag, gate=tag): hold, started in the call"},
    {"eager_fail", &eager_fail, METH_O, "eager_fail(message): FileNotFoundError, started in the call"},
    {"eager_panic", &eager_panic, METH_O, nullptr},
    {"release", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&release)), METH_FASTCALL,
     "release(gate, n): lets n works of the gate through"},
    {"release_and_wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&release_and_wait)),
     METH_FASTCALL, "release_and_wait(gate, n): release, wait with the lock held"},
    {"counters", &counters, METH_O, "counters(gate): started / finished / dropped works of the gate"},
    {"retire_gates", &retire_gates, METH_NOARGS, "opens every gate for good; the next hold gets a new one"},
    {"value", &value, METH_O, "value(kind): a work yielding a value of that kind"},
    {"fail", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fail)), METH_FASTCALL, nullptr},
    {"panic_in_task", &panic_in_task, METH_O, nullptr},
    {"fs_fail", &fs_fail, METH_O, nullptr},
    {"panic_in_call", &panic_in_call, METH_O, nullptr},
    {"make_filesystem", &make_filesystem, METH_NOARGS, nullptr},
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&convert)), METH_FASTCALL, nullptr},
    {"service_hold_blobs", &service_hold_blobs, METH_NOARGS, nullptr},
    {"service_blob", &service_blob, METH_NOARGS, nullptr},
    {"service_wait_calls", &service_wait_calls, METH_O, nullptr},
    {"service_last_status", &service_last_status, METH_NOARGS, nullptr},
    {"service_addresses", &service_addresses, METH_NOARGS, nullptr},
    {"engine_settings", &engine_settings, METH_O, nullptr},
    {"current_commit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&current_commit)), METH_FASTCALL,
     nullptr},
    {"turn_waiters", &turn_waiters, METH_O, "turn_waiters(fs): calls waiting for a repository's turn"},
    {"capture_start", &capture_start, METH_NOARGS, nullptr},
    {"capture_text", &capture_text, METH_NOARGS, nullptr},
    {"capture_stop", &capture_stop, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "kivo_test_hooks", nullptr, -1, g_methods,
                        nullptr,               nullptr,           nullptr, nullptr};

}  // namespace

PyObject* init_hooks_module() { return PyModule_Create(&g_module); }

void release_held_works(const std::string& gate, std::size_t n) { gate_named(gate).permits.add_permits(n); }

int finished_works(const std::string& gate) { return gate_named(gate).finished.load(); }

}  // namespace kivo::py::testing
