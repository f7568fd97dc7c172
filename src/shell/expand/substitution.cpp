// Command, file and process substitution: $(list), $(< file), <(list) and >(list).
#include "shell/exec/shell_state.hpp"

namespace kivo::shell {

namespace {
// $(< file): a substitution whose only command is one input redirection.
const ast::Redirect* file_read_form(const ast::Command& cmd) {
  const ast::Command* c = &cmd;
  // A list holding one command is unwrapped first, so $(< f) is recognised whether or not the
  // parser wrapped it.
  if (c->kind == ast::Command::Kind::List && c->children.size() == 1) c = c->children[0].get();
  if (c->kind != ast::Command::Kind::Simple || !c->words.empty() || !c->assigns.empty() || c->redirects.size() != 1)
    return nullptr;
  const ast::Redirect& r = c->redirects[0];
  // Only an input redirection on the default descriptor or fd 0 qualifies; $(3< f) runs as an
  // ordinary subshell.
  if (r.kind != ast::Redirect::Kind::In || (r.fd != -1 && r.fd != 0)) return nullptr;
  return &r;
}
}  // namespace

asio::awaitable<std::string> Shell::command_substitution(const ast::Command& cmd, Io& io) {
  if (const ast::Redirect* r = file_read_form(cmd)) co_return co_await read_file_substitution(*r, io);
  BufferSink buf(limits.max_buffer_bytes, &memory);
  Io sub = io;
  // The aliasing constructor with an empty owner points at buf without owning it, so buf must
  // outlive every use of sub.
  sub.fd[1].out = std::shared_ptr<OutputSink>(std::shared_ptr<void>(), &buf);
  TraceDeeper deeper(*this);
  int status = co_await exec_subshell(cmd, sub, true);
  check_buffer(buf);
  // The status is recorded as $? and also as the last substitution's status for the caller.
  st.last_status = status;
  ++cmdsubs_run;
  last_cmdsub_status = status;
  std::string out = buf.take();
  drop_null_bytes(out, io);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  co_return out;
}

// A substitution's value holds no NUL byte: bash drops them, with one warning per substitution.
void Shell::drop_null_bytes(std::string& out, Io& io) {
  if (out.find('\0') == std::string::npos) return;
  std::erase(out, '\0');
  err(io, "warning: command substitution: ignored null byte in input");
}

asio::awaitable<std::string> Shell::read_file_substitution(const ast::Redirect& r, Io& io) {
  Io local = io;
  std::vector<std::shared_ptr<FileSink>> files;
  std::vector<ast::Redirect> one{r};
  bool ok = co_await apply_redirects(one, local, files);
  std::string out;
  // The redirection's input is read whole; a failed redirection yields an empty value and status
  // 1.
  if (ok && local.fd[0].in) out = std::string(local.fd[0].in->rest());
  drop_null_bytes(out, io);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  st.last_status = ok ? 0 : 1;
  ++cmdsubs_run;
  last_cmdsub_status = st.last_status;
  co_return out;
}

asio::awaitable<std::string> Shell::process_substitution(const ast::WordPart& part, Io& io) {
  ActiveProcSub active;
  ProcSubstTable::Entry entry;
  // For >(...) the reader command is only recorded here; it runs later in finish_procsubs with
  // whatever was written to the path as its input.
  if (part.text == ">") {
    entry.output = true;
    active.reader = part.command;
    active.io = io;
  } else {
    BufferSink buf(limits.max_buffer_bytes, &memory);
    Io sub = io;
    sub.fd[1].out = borrow<OutputSink>(&buf);
    TraceDeeper deeper(*this);
    co_await exec_subshell(*part.command, sub);
    check_buffer(buf);
    entry.data = buf.take();
  }
  active.fd = procsubs->add(std::move(entry));
  // The word expands to a /dev/fd path naming the table entry, so commands that open it reach the
  // buffered data.
  std::string path = "/dev/fd/" + std::to_string(active.fd);
  active_procsubs.push_back(std::move(active));
  co_return path;
}

asio::awaitable<void> Shell::finish_procsubs(std::size_t mark) {
  // Entries above mark are finished newest first. Each one's written data is taken and removed
  // from the table before its reader subshell runs.
  while (active_procsubs.size() > mark) {
    ActiveProcSub a = std::move(active_procsubs.back());
    active_procsubs.pop_back();
    ProcSubstTable::Entry* e = procsubs->find(a.fd);
    std::string written = e ? std::move(e->data) : std::string();
    procsubs->remove(a.fd);
    if (!a.reader) continue;
    auto input = std::make_shared<Input>();
    input->data = std::move(written);
    a.io.fd[0].in = input;
    co_await exec_subshell(*a.reader, a.io);
  }
}

// Removes the entries above mark without running any recorded reader.
void Shell::drop_procsubs(std::size_t mark) {
  while (active_procsubs.size() > mark) {
    procsubs->remove(active_procsubs.back().fd);
    active_procsubs.pop_back();
  }
}


}  // namespace kivo::shell
