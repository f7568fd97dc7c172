#include "python/lent_bytes.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "platform/bytes/byte_buffer.hpp"
#include "python/gil.hpp"

namespace kivo::py {
namespace {

// The bytes objects lent and not released yet, by the address of their storage. Never destroyed:
// a keeper may be dropped on a worker while the process runs its static destructors.
std::mutex& g_lent_mutex = *new std::mutex;
std::unordered_map<const char*, PyObject*>& g_lent = *new std::unordered_map<const char*, PyObject*>;

// Keeps one lent object; dropped on any thread.
struct LentBytes {
  PyObject* object;
  const char* storage;
  LentBytes(PyObject* o, const char* s) noexcept : object(o), storage(s) {}
  LentBytes(const LentBytes&) = delete;
  LentBytes& operator=(const LentBytes&) = delete;
  ~LentBytes() {
    {
      std::lock_guard lock(g_lent_mutex);
      g_lent.erase(storage);
    }
    release_reference(object);
  }
};

std::optional<platform::LentStorage> lend_bytes(std::size_t size) noexcept {
  if (!GilHeld::on_this_thread() || size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return std::nullopt;
  // Not a Python error of the caller's: a refusal here only means no storage is lent.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (object == nullptr) return std::nullopt;
  char* storage = PyBytes_AS_STRING(object);
  platform::advise_written_whole(storage, size);
  std::shared_ptr<LentBytes> keeper;
  try {
    std::lock_guard lock(g_lent_mutex);
    g_lent.emplace(storage, object);
    keeper = std::make_shared<LentBytes>(object, storage);
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard lock(g_lent_mutex);
      g_lent.erase(storage);
    }
    Py_DECREF(object);
    return std::nullopt;
  }
  return platform::LentStorage{storage, size, std::move(keeper)};
}

}  // namespace

void install_bytes_lender() noexcept { platform::set_storage_lender(&lend_bytes); }

PyObject* lent_bytes_of(const core::fs::FileContent& content) noexcept {
  if (content.pieces().size() != 1) return nullptr;
  const platform::SharedBytes& piece = content.pieces().front();
  if (piece.size() <= platform::ByteBufferBuilder::kMapThreshold) return nullptr;
  std::lock_guard lock(g_lent_mutex);
  auto found = g_lent.find(piece.data());
  // The piece keeps its blob's buffer, and so the keeper and the object, alive meanwhile.
  if (found == g_lent.end() || PyBytes_GET_SIZE(found->second) != static_cast<Py_ssize_t>(piece.size())) {
    return nullptr;
  }
  return Py_NewRef(found->second);
}

}  // namespace kivo::py
