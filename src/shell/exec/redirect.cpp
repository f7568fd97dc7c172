// Redirections: opening, duplicating and closing descriptors, and writing redirected output to
// its files.
#include <algorithm>
#include <map>
#include <utility>

#include "shell/exec/shell_state.hpp"

namespace kivo::shell {

using ast::Redirect;

bool FileSink::write(std::string_view bytes) {
  if (!shared) return BufferSink::write(bytes);
  if (over_budget) return false;
  Input& in = *shared;
  in.own();
  const std::size_t at = std::min(in.pos, in.data.size());
  if (in.data.size() - at < bytes.size()) {
    if (budget_ && !budget_->hold_buffer(bytes.size())) {
      over_budget = true;
      return false;
    }
    charged_ += bytes.size();
  }
  in.data.replace(at, std::min(bytes.size(), in.data.size() - at), bytes);
  in.pos = at + bytes.size();
  written = true;
  return true;
}

bool BufferSink::write(std::string_view bytes) {
  if (over_budget) return false;
  if (data.size() + bytes.size() > cap_) {
    overflowed = true;
    bytes = bytes.substr(0, cap_ > data.size() ? cap_ - data.size() : 0);
  }
  if (budget_ && !bytes.empty()) {
    // While a large piece is copied in it exists twice (the writer's string and here), and
    // growing the buffer past its capacity copies what it holds once more: the budget must
    // hold those copies too, or the process would take twice what it counts.
    std::uint64_t transient = bytes.size() >= kCopyCounted ? bytes.size() : 0;
    if (data.size() + bytes.size() > data.capacity() && data.size() >= kCopyCounted) transient += data.size();
    if ((transient > 0 && !budget_->fits(transient + bytes.size())) || !budget_->hold_buffer(bytes.size())) {
      over_budget = true;
      return false;
    }
    charged_ += bytes.size();
  }
  data.append(bytes);
  return !overflowed;
}

// ---------- redirections ----------

void Shell::keep_named_descriptors(const std::vector<Redirect>& rs, const Io& local, Io& outer) {
  for (const Redirect& r : rs) {
    if (r.fd_var.empty() || r.target.raw == "-") continue;
    bool ok = false;
    const std::int64_t fd = parse_int_prefix(get_var(r.fd_var).value_or(""), &ok);
    if (!ok || fd < 0 || fd > Io::kMaxFd || !varredir_fds.count(static_cast<int>(fd))) continue;
    const FdSlot* slot = local.find(static_cast<int>(fd));
    if (!slot) continue;
    outer.slot(static_cast<int>(fd)) = *slot;
    if (auto file = std::dynamic_pointer_cast<FileSink>(slot->out);
        file && std::find(persistent_files.begin(), persistent_files.end(), file) == persistent_files.end())
      persistent_files.push_back(file);
  }
}

asio::awaitable<bool> Shell::apply_redirects(const std::vector<Redirect>& rs, Io& io,
                                             std::vector<std::shared_ptr<FileSink>>& files) {
  for (const Redirect& r : rs) {
    using K = Redirect::Kind;
    int fd = r.fd;
    bool input_kind = r.kind == K::In || r.kind == K::HereDoc || r.kind == K::HereString || r.kind == K::DupIn ||
                      r.kind == K::InOut;
    if (fd < 0) fd = input_kind ? 0 : 1;
    if (!r.fd_var.empty()) {
      // {var}>... opens the lowest free descriptor from 10 and names it in var; {var}>&- closes
      // the descriptor var names
      if ((r.kind == K::DupOut || r.kind == K::DupIn) && r.target.raw == "-") {
        auto v = get_var(r.fd_var);
        bool ok = false;
        std::int64_t n = v ? parse_int_prefix(*v, &ok) : 0;
        if (!ok || n < 0 || n > Io::kMaxFd) {
          err(io, r.fd_var + ": ambiguous redirect");
          co_return false;
        }
        io.slot(static_cast<int>(n)) = FdSlot{};
        varredir_fds.erase(static_cast<int>(n));
        continue;
      }
      fd = 10;
      while (io.is_open(fd) || varredir_fds.count(fd)) ++fd;
      varredir_fds.insert(fd);
      if (!set_var(r.fd_var, std::to_string(fd), &io)) co_return false;
    }
    if (fd > Io::kMaxFd) {
      err(io, std::to_string(fd) + ": Bad file descriptor");
      co_return false;
    }
    if (r.kind == K::HereDoc) {
      auto in = std::make_shared<Input>();
      in->data = co_await expand_heredoc(r, io);
      io.slot(fd).in = in;
      continue;
    }
    if (r.kind == K::HereString) {
      auto in = std::make_shared<Input>();
      in->data = co_await expand_string(r.target, io) + "\n";
      io.slot(fd).in = in;
      continue;
    }
    std::vector<ast::Word> target_words;
    target_words.push_back(r.target);
    std::vector<std::string> words;
    bool abandoned = false;
    try {
      words = co_await expand_words(target_words, io);
    } catch (CommandAbort&) {
      // bash expands an external command's redirections in the child: an expansion that
      // abandons the line (failglob, arithmetic) only fails that command there
      if (!redirecting_external) throw;
      abandoned = true;
    }
    if (abandoned) co_return false;
    if (words.size() != 1) {
      err(io, r.target.raw + ": ambiguous redirect");
      co_return false;
    }
    std::string target = words[0];
    if (r.kind == K::DupOut || r.kind == K::DupIn) {
      if (target == "-") {
        // a closed standard descriptor swallows output; others are gone
        if (fd <= 2) io.slot(fd) = FdSlot{std::make_shared<Input>(), std::make_shared<NullSink>()};
        else io.slot(fd) = FdSlot{};
        varredir_fds.erase(fd);
        continue;
      }
      bool move = !target.empty() && target.back() == '-';
      std::string num = move ? target.substr(0, target.size() - 1) : target;
      bool digits = !num.empty() && std::all_of(num.begin(), num.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!digits) {
        if (r.kind == K::DupOut && r.fd < 0) {
          // >&file is &>file
          ast::Redirect copy = r;
          copy.kind = K::OutErr;
          std::vector<ast::Redirect> one{copy};
          if (!co_await apply_redirects(one, io, files)) co_return false;
          continue;
        }
        err(io, target + ": ambiguous redirect");
        co_return false;
      }
      int src = num.size() > 4 ? Io::kMaxFd + 1 : std::stoi(num);
      const FdSlot* from = src <= Io::kMaxFd ? io.find(src) : nullptr;
      if (!from || (r.kind == K::DupOut && !from->out) || (r.kind == K::DupIn && !from->in && !from->out)) {
        err(io, num + ": Bad file descriptor");
        co_return false;
      }
      FdSlot copy = *from;
      if (r.kind == K::DupOut) io.slot(fd).out = copy.out;
      else io.slot(fd).in = copy.in;
      if (move && src != fd) io.slot(src) = FdSlot{};
      continue;
    }
    if (target == "/dev/full" && !input_kind) {
      io.slot(fd).out = std::make_shared<DeviceFullSink>();
      if (r.kind == K::OutErr || r.kind == K::AppendOutErr) io.fd[2].out = io.slot(fd).out;
      continue;
    }
    if (target == "/dev/null") {
      if (input_kind) io.slot(fd).in = std::make_shared<Input>();
      else {
        io.slot(fd).out = std::make_shared<NullSink>();
        if (r.kind == K::OutErr || r.kind == K::AppendOutErr) io.fd[2].out = io.slot(fd).out;
      }
      continue;
    }
    if (target == "/dev/stdout" || target == "/dev/stderr" || target == "/dev/stdin" || target == "/dev/fd/0" ||
        target == "/dev/fd/1" || target == "/dev/fd/2") {
      int src = (target == "/dev/stdout" || target == "/dev/fd/1") ? 1 : (target == "/dev/stderr" || target == "/dev/fd/2") ? 2 : 0;
      if (input_kind) io.slot(fd).in = io.fd[src].in;
      else {
        io.slot(fd).out = io.fd[src].out;
        if (r.kind == K::OutErr || r.kind == K::AppendOutErr) io.fd[2].out = io.fd[src].out;
      }
      continue;
    }
    std::string path = resolve_path(st.cwd, target);
    if (target.empty()) {
      err(io, ": No such file or directory");
      co_return false;
    }
    if (r.kind == K::InOut && names_directory_only(path)) {
      // open(O_RDWR | O_CREAT) of a name ending in "/" fails as an output's open does
      co_await refuse_directory_only(path, target, io);
      co_return false;
    }
    if (r.kind == K::In || r.kind == K::InOut) {
      auto data = co_await fs->read_file(path);
      if (!data && r.kind == K::In && data.error().io.kind == IoErrorKind::IsADirectory) {
        // a directory opens for reading; the command runs and its reads fail (`cat < dir`)
        auto in = std::make_shared<Input>();
        in->read_error = IoErrorKind::IsADirectory;
        io.slot(fd).in = in;
        continue;
      }
      if (!data) {
        if (r.kind == K::InOut && data.error().io.kind == IoErrorKind::NotFound) {
          if (!co_await open_new_file(path, target, io)) co_return false;
          data = SharedBytes();
        } else {
          err(io, target + ": " + io_error_reason(data.error().io));
          co_return false;
        }
      }
      auto in = std::make_shared<Input>();
      in->seekable = true;
      in->path = path;
      if (r.kind == K::In && data->owned()) {
        in->shared = std::move(*data);  // read only: the file's bytes as the filesystem holds them
      } else {
        in->data = data->str();
      }
      io.slot(fd).in = in;
      if (r.kind == K::InOut) {
        // reads and writes through a read-write descriptor share its position
        auto sink = std::make_shared<FileSink>(limits.max_buffer_bytes, path, target, &memory);
        sink->shared = in;
        files.push_back(sink);
        open_files.push_back(sink);
        io.slot(fd).out = sink;
      }
      continue;
    }
    // output to a file
    if (names_directory_only(path)) {
      co_await refuse_directory_only(path, target, io);
      co_return false;
    }
    auto meta = co_await fs->stat(path);
    if (meta && meta->is_symlink()) {
      // A link that leads nowhere yet: the redirection makes the file it names, as open(2) with
      // O_CREAT does (noclobber refuses it, as bash does).
      std::string real = co_await physical_path(path);
      if (auto led = co_await fs->stat(real); !led && led.error().io.kind == IoErrorKind::NotFound) {
        const bool appends = r.kind == K::Append || r.kind == K::AppendOutErr;
        if (!appends && st.opt.noclobber && r.kind != K::Clobber) {
          err(io, target + ": cannot overwrite existing file");
          co_return false;
        }
        path = std::move(real);
        meta = std::move(led);
      }
    }
    // Only a name that is not there is a new file: any other failure to look at it (the
    // filesystem's service refusing a listing, say) fails the redirection, or the file there
    // would be taken for a new one and what the command writes added after its content. (A
    // parent that is not there is told as such first, as for a new file.)
    if (!meta && meta.error().io.kind != IoErrorKind::NotFound && meta.error().io.kind != IoErrorKind::NotADirectory) {
      if (!co_await can_create_in_parent(path, target, io)) co_return false;
      err(io, target + ": " + io_error_reason(meta.error().io));
      co_return false;
    }
    if (meta && meta->is_dir()) {
      err(io, target + ": Is a directory");
      co_return false;
    }
    bool append = r.kind == K::Append || r.kind == K::AppendOutErr;
    if (!append && meta && meta->is_file() && st.opt.noclobber && r.kind != K::Clobber) {
      err(io, target + ": cannot overwrite existing file");
      co_return false;
    }
    if (!meta) {
      if (!co_await open_new_file(path, target, io)) co_return false;
    } else if (!append && !unwritten->contains(path)) {
      note_redirect_write(path, target);
      auto w = co_await fs->write_file(path, "");
      if (!w) {
        err(io, target + ": " + io_error_reason(w.error().io));
        co_return false;
      }
    }
    std::shared_ptr<FileSink> sink;
    for (auto& f : files)
      if (f->path == path) sink = f;
    if (!sink) {
      sink = std::make_shared<FileSink>(limits.max_buffer_bytes, path, target, &memory);
      files.push_back(sink);
      open_files.push_back(sink);
    }
    io.slot(fd).out = sink;
    if (r.kind == K::OutErr || r.kind == K::AppendOutErr) io.fd[2].out = sink;
  }
  co_return true;
}

asio::awaitable<bool> Shell::can_create_in_parent(const std::string& path, const std::string& target, Io& io) {
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent.empty()) parent = "/";
  auto pm = co_await fs->stat(parent);
  if (!pm) {
    err(io, target + ": No such file or directory");
    co_return false;
  }
  if (!pm->is_dir() && !pm->is_symlink()) {
    err(io, target + ": Not a directory");
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Shell::refuse_directory_only(const std::string& path, const std::string& target, Io& io) {
  // open(O_CREAT) takes no name ending in "/": the front answers with the parent's error or
  // "Is a directory"
  auto w = co_await fs->write_file(path, "");
  err(io, target + ": " + (w ? std::string(io_error_strerror(IoErrorKind::IsADirectory)) : io_error_reason(w.error().io)));
}

asio::awaitable<bool> Shell::open_new_file(const std::string& path, const std::string& target, Io& io) {
  if (!co_await can_create_in_parent(path, target, io)) co_return false;
  // Made now, or (where the filesystem keeps what it is given) only when its content is
  // written out; what making it would refuse (a read-only filesystem, a name too long) fails
  // the open either way, as in bash.
  auto deferred = co_await fs->defer_new_file(path);
  if (!deferred) {
    err(io, target + ": " + io_error_reason(deferred.error().io));
    co_return false;
  }
  if (*deferred) unwritten->add(path);
  co_return true;
}

asio::awaitable<bool> Shell::make_unwritten_file(const std::string& path, const std::string& shown, Io& io) {
  if (!unwritten->contains(path)) co_return true;
  note_redirect_write(path, shown);
  auto r = co_await fs->write_file(path, "");
  if (!r) {
    err(io, shown + ": " + io_error_reason(r.error().io));
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Shell::make_unwritten_files(Io& io) {
  bool all = true;
  for (const std::string& path : unwritten->paths()) {
    if (!co_await make_unwritten_file(path, path, io)) all = false;
  }
  co_return all;
}

asio::awaitable<bool> Shell::flush_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io) {
  const bool all = co_await write_out_files(files, io);
  files.clear();
  co_return all;
}

void Shell::report_write_out(FileSink& f, const Error& e, Io& io) {
  err(io, f.shown + ": " + io_error_reason(e.io));
  f.failed = true;
}

asio::awaitable<bool> Shell::write_out_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io) {
  bool all = true;
  for (auto& f : files) {
    check_buffer(*f);
    if (f->failed) {
      // an earlier piece is missing: what was written since is dropped, and fails its command
      const bool more = !f->data.empty() || f->written;
      f->take();
      f->written = false;
      if (more) all = false;
      continue;
    }
    if (f->shared) {
      if (!f->written) {
        // opened, never written: made empty
        if (!co_await make_unwritten_file(f->path, f->shown, io)) {
          f->failed = true;
          all = false;
        }
        continue;
      }
      f->written = false;
      note_redirect_write(f->path, f->shown);
      auto r = co_await fs->write_file(f->path, f->shared->own());
      if (!r) {
        report_write_out(*f, r.error(), io);
        all = false;
      }
      continue;
    }
    if (f->data.empty()) {
      // opened, nothing written: made empty
      if (!co_await make_unwritten_file(f->path, f->shown, io)) {
        f->failed = true;
        all = false;
      }
      continue;
    }
    std::string data = f->take();
    note_redirect_write(f->path, f->shown);
    auto r = co_await fs->append_file(f->path, std::move(data));
    if (!r) {
      report_write_out(*f, r.error(), io);
      all = false;
    }
  }
  co_return all;
}

asio::awaitable<bool> Shell::flush_large_files(Io& io) {
  std::erase_if(open_files, [](const std::weak_ptr<FileSink>& w) { return w.expired(); });
  bool all = true;
  for (auto& w : open_files) {
    auto f = w.lock();
    if (!f) continue;
    check_buffer(*f);
    // A file not made yet is held until its redirection ends (up to half the buffer cap), so
    // that it is made once with all of its content, never with only the first pieces.
    const std::uint64_t piece = unwritten->contains(f->path)
                                    ? limits.max_buffer_bytes / 2
                                    : std::min<std::uint64_t>(kFileFlushBytes, limits.max_buffer_bytes / 2);
    if (f->data.size() < piece) continue;
    std::string data = f->take();
    if (f->failed) {
      all = false;
      continue;
    }
    note_redirect_write(f->path, f->shown);
    auto r = co_await fs->append_file(f->path, std::move(data));
    if (!r) {
      report_write_out(*f, r.error(), io);
      all = false;
    }
  }
  co_return all;
}

namespace {

// A file a command wrote, named as a script would: relative to the working directory when below it.
std::string shown_from(const std::string& cwd, const std::string& path) {
  if (cwd.empty() || cwd == "/" || path.size() <= cwd.size() + 1 || path.compare(0, cwd.size(), cwd) != 0 ||
      path[cwd.size()] != '/')
    return path;
  return path.substr(cwd.size() + 1);
}

}  // namespace

asio::awaitable<bool> Shell::store_writes(std::string name, Io& io, Io& cmd_io) {
  if (!fs->holds_writes()) {
    redirect_writes.clear();
    co_return true;
  }
  std::vector<UnstoredWrite> unstored = co_await fs->store_writes();
  const std::map<std::string, std::string> redirected = std::exchange(redirect_writes, {});
  for (const UnstoredWrite& u : unstored) {
    const std::string reason = io_error_reason(u.error.io);
    if (auto r = redirected.find(u.path); r != redirected.end()) {
      err(io, r->second + ": " + reason);
    } else {
      cmd_io.err().write(name + ": " + shown_from(st.cwd, u.path) + ": " + reason + "\n");
    }
  }
  co_return unstored.empty();
}

void Shell::check_buffer(const BufferSink& b) {
  if (b.over_budget) memory_exhausted();
  if (b.overflowed)
    fatal(Error::limit("maximum buffered output exceeded (" + std::to_string(limits.max_buffer_bytes) + " bytes)"));
}

}  // namespace kivo::shell
