// `Bash`: a bash interpreter over a filesystem object's KivoVfs, made by
// _NativeKivoFileSystem.bash; `exec` runs one script and yields an ExecResult. The object holds
// only a shared reference to its session (the interpreter behind an asynchronous mutex), which
// comes with the shell adapter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "python/method.hpp"
#include "python/results.hpp"

namespace kivo::py {

struct BashSession;  // the interpreter and its mutex

namespace {

struct BashObject {
  PyObject_HEAD
  std::shared_ptr<BashSession> session;
};

void bash_dealloc(PyObject* self) {
  GilHeld held;
  std::destroy_at(&reinterpret_cast<BashObject*>(self)->session);
  free_instance(self);
}

constexpr std::string_view kCommands[] = {"commands"};
constexpr ArgSpec kExec{"Bash", "exec", kCommands, {}};

PyObject* exec_body(PyObject* self, Slots a) {
  auto* bash = take_object<BashObject>(self, ClassId::Bash);
  if (bash == nullptr) return nullptr;
  auto commands = extract_text(a[0], "commands");
  if (!commands) return nullptr;
  return hand_over(not_available_work<ScriptOutput>(not_available("Bash.exec")));
}

MethodEntry g_methods[] = {
    {{"exec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<kExec, &exec_body>)),
      METH_FASTCALL | METH_KEYWORDS, "exec($self, commands)\n--\n\nExecute a bash script against the mounted KivoVfs."}},
};

}  // namespace

PyTypeObject* build_bash_type() {
  return build_heap_type(ClassShape{
      .full_name = "builtins.Bash",
      .doc = "A bash interpreter over the mounted filesystem; concurrent `exec` calls on one object are "
             "serialised.",
      .basicsize = sizeof(BashObject),
      .dealloc = &bash_dealloc,
      .methods = g_methods,
  });
}

}  // namespace kivo::py
