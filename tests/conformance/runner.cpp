// Conformance runner: runs spec-test case files (`#### name`, script, `## stdout:` ...) through
// the interpreter and compares standard output and exit status with the bash expectations.
//
// usage: kivo_conformance DIR [--check PASSING] [--write PASSING] [--per-file] [--filter TEXT]
//                             [--show NAME]
// Prints one line per failing case and a last line "N passed, M failed, K skipped". With
// --check, exits 1 when a case named in PASSING (lines "file::case") fails; otherwise 0.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt/runtime.hpp"
#include "shell/interpreter.hpp"
#include "shell/memory_fs.hpp"

namespace fs = std::filesystem;
using namespace kivo::shell;

namespace {

// A step of the fixture's set-up: it cannot fail on a fresh MemoryFs, and if it did no case after
// it would mean anything.
void must(const Result<void>& made) {
  if (made) return;
  std::cerr << "setting up the cases' filesystem failed: " << made.error().to_string() << "\n";
  std::exit(2);
}

struct Expect {
  std::optional<std::string> stdout_text;
  std::optional<int> status;
};

struct Case {
  std::string file;
  std::string name;
  std::string script;
  Expect base;
  std::vector<Expect> bash_alts;  // OK / BUG overrides naming bash
  std::map<std::string, std::size_t> alt_index;  // "OK", "BUG-2", ... -> bash_alts slot
  bool bash_ni = false;
};

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

bool is_expectation(const std::string& line) {
  static const char* keys[] = {"## stdout", "## STDOUT", "## status", "## stderr", "## STDERR", "## code:",
                               "## OK", "## BUG", "## N-I"};
  for (auto* k : keys)
    if (starts_with(line, k)) return true;
  return false;
}

// Applies "KEY: VALUE" or "KEY:" (block) of an expectation line; may consume following lines.
void apply_field(Expect& e, const std::string& field, const std::vector<std::string>& lines, std::size_t& i,
                 std::string* code) {
  auto colon = field.find(':');
  if (colon == std::string::npos) return;
  std::string key = field.substr(0, colon);
  std::string value = colon + 1 < field.size() ? field.substr(colon + 1) : "";
  if (!value.empty() && value[0] == ' ') value.erase(0, 1);
  if (key == "STDOUT" || key == "STDERR") {
    std::string block;
    while (i + 1 < lines.size() && !starts_with(lines[i + 1], "## END") && !(is_expectation(lines[i + 1]) && !starts_with(lines[i + 1], "## END"))) {
      block += lines[++i] + "\n";
    }
    if (i + 1 < lines.size() && starts_with(lines[i + 1], "## END")) ++i;
    if (key == "STDOUT") e.stdout_text = block;
  } else if (key == "stdout") {
    e.stdout_text = value + "\n";
  } else if (key == "stdout-json") {
    try {
      e.stdout_text = nlohmann::json::parse(value).get<std::string>();
    } catch (...) {
      e.stdout_text = value;
    }
  } else if (key == "status") {
    try {
      e.status = std::stoi(trim(value));
    } catch (...) {
    }
  } else if (key == "code" && code) {
    *code = value + "\n";
  }
}

std::vector<Case> parse_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::vector<Case> cases;
  std::size_t i = 0;
  while (i < lines.size() && !starts_with(lines[i], "#### ")) ++i;
  while (i < lines.size()) {
    Case c;
    c.file = path.filename().string();
    c.name = trim(lines[i].substr(5));
    ++i;
    // comment lines right under the name describe the case: the recorded shells never read them,
    // so the script's first line is the first one after them ($LINENO counts from there)
    while (i < lines.size() && starts_with(lines[i], "#") && !starts_with(lines[i], "#### ") && !is_expectation(lines[i])) ++i;
    std::string script;
    while (i < lines.size() && !starts_with(lines[i], "#### ") && !is_expectation(lines[i])) script += lines[i++] + "\n";
    std::string code;
    for (; i < lines.size() && !starts_with(lines[i], "#### "); ++i) {
      const std::string& l = lines[i];
      if (!starts_with(l, "## ")) continue;
      std::string rest = l.substr(3);
      if (starts_with(rest, "OK") || starts_with(rest, "BUG") || starts_with(rest, "N-I")) {
        std::istringstream ss(rest);
        std::string kind, shells;
        ss >> kind >> shells;
        std::string field;
        std::getline(ss, field);
        field = trim(field);
        bool names_bash = false;
        std::stringstream sh(shells);
        std::string one;
        while (std::getline(sh, one, '/'))
          if (one == "bash") names_bash = true;
        if (!names_bash) {
          Expect ignored;
          apply_field(ignored, field, lines, i, nullptr);
          continue;
        }
        if (starts_with(kind, "N-I")) {
          Expect ignored;
          apply_field(ignored, field, lines, i, nullptr);
          c.bash_ni = true;
          continue;
        }
        // fields of one override (same kind and number) combine
        auto [it, fresh] = c.alt_index.emplace(kind, c.bash_alts.size());
        if (fresh) c.bash_alts.emplace_back();
        apply_field(c.bash_alts[it->second], field, lines, i, nullptr);
        continue;
      }
      apply_field(c.base, rest, lines, i, &code);
    }
    c.script = code.empty() ? script : code;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string py2_repr(const std::string& s) {
  bool has_sq = s.find('\'') != std::string::npos, has_dq = s.find('"') != std::string::npos;
  char q = has_sq && !has_dq ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + q;
}

struct RunResult {
  std::string out;
  int status = 0;
  std::string error;
};

ExecutionLimits case_limits() {
  ExecutionLimits l;
  l.timeout = std::chrono::seconds(10);
  l.max_commands = 200000;
  return l;
}

void add_helpers(InterpreterBuilder& b);

// The cases' expectations come from bash reading each case on its standard input.
std::unique_ptr<Interpreter> make_interpreter(std::shared_ptr<MemoryFs> mfs) {
  InterpreterBuilder b;
  b.fs(mfs).cwd("/tmp").limits(case_limits()).script_from_stdin(true);
  b.env("TMP", "/tmp").env("SH", "bash").env("REPO_ROOT", "/repo");
  add_helpers(b);
  return b.build();
}

void add_helpers(InterpreterBuilder& b) {
  b.utility("argv.py", [](CommandContext& ctx) -> asio::awaitable<int> {
    std::string out = "[";
    for (std::size_t i = 1; i < ctx.args.size(); ++i) {
      if (i > 1) out += ", ";
      out += py2_repr(ctx.args[i]);
    }
    out += "]\n";
    ctx.print(out);
    co_return 0;
  });
  b.utility("printenv.py", [](CommandContext& ctx) -> asio::awaitable<int> {
    auto env = ctx.environment();
    for (std::size_t i = 1; i < ctx.args.size(); ++i) {
      std::string v = "None";
      for (auto& [k, x] : env)
        if (k == ctx.args[i]) v = x;
      ctx.print(v + "\n");
    }
    co_return 0;
  });
  b.utility("read_from_fd.py", [](CommandContext& ctx) -> asio::awaitable<int> {
    for (std::size_t i = 1; i < ctx.args.size(); ++i) {
      int fd = std::atoi(ctx.args[i].c_str());
      std::optional<std::string> text;
      if (fd == 0) text = std::string(ctx.input.read_all().substr(0, 1024));
      else if (ctx.read_fd) text = ctx.read_fd(fd);
      if (!text) {
        ctx.eprint("FATAL: Error reading from fd " + std::to_string(fd) + ": [Errno 9] Bad file descriptor\n");
        co_return 1;
      }
      ctx.print(std::to_string(fd) + ": " + text->substr(0, 1024));
    }
    co_return 0;
  });
  // a command whose name holds '=', reached by escaping it
  b.utility("foo=bar", [](CommandContext& ctx) -> asio::awaitable<int> {
    ctx.print("HI\n");
    co_return 0;
  });
  b.utility("stdout_stderr.py", [](CommandContext& ctx) -> asio::awaitable<int> {
    std::string o = ctx.args.size() > 1 ? ctx.args[1] : "STDOUT";
    std::string e = ctx.args.size() > 2 ? ctx.args[2] : "STDERR";
    int st = ctx.args.size() > 3 ? std::atoi(ctx.args[3].c_str()) : 0;
    // Python buffers its standard output when it is not a terminal (never, here) and flushes it
    // at exit, after the unbuffered standard error: `|&` shows the error first
    ctx.eprint(e + "\n");
    ctx.print(o + "\n");
    co_return st;
  });
}

RunResult run_case(const Case& c) {
  auto mfs = std::make_shared<MemoryFs>();
  must(mfs->put_dir("/tmp"));
  must(mfs->put_dir("/home/user"));
  must(mfs->put_dir("/bin"));
  must(mfs->put_dir("/usr/bin"));
  must(mfs->put_file("/bin/sh", ""));
  must(mfs->put_file("/bin/bash", ""));
  must(mfs->put_file("/bin/ls", ""));
  // the layout some cases expect: a scratch _tmp under the working directory and a repository root
  must(mfs->put_dir("/tmp/_tmp"));
  must(mfs->put_file("/dev/null", ""));
  must(mfs->put_dir("/repo/bin"));
  must(mfs->put_dir("/repo/_tmp/spec-tmp"));
  must(mfs->put_file("/repo/spec/testdata/echo.sz", ""));
  // a script that a glob of its own name and a sibling's runs with the sibling as its argument
  must(mfs->put_file("/repo/spec/testdata/echo.sh", "echo \"$@\"\n"));
  must(kivo::platform::rt::block_on(mfs->chmod("/repo/spec/testdata/echo.sh", 0755)));
  // scripts the cases source or run: print their arguments, change the caller's, leave a loop
  must(mfs->put_file("/repo/spec/testdata/show-argv.sh", "echo show-argv: \"$@\"\n"));
  must(mfs->put_file("/repo/spec/testdata/source-argv.sh",
                      "echo source-argv: \"$@\"\nlocal foo\nfoo=foo_val\nshift\n"));
  must(mfs->put_file("/repo/spec/testdata/continue.sh", "continue\n"));
  // seven characters of 1, 1, 2, 1, 3, 1 and 4 bytes, the layout the length cases cut into
  must(mfs->put_file("/repo/spec/testdata/utf8-chars.txt", "ab\xce\xbc" "c\xe2\x82\xac" "d\xf0\x9f\x98\x80\n"));
  must(mfs->put_file("/repo/spec/testdata/break.sh", "break\n"));
  must(mfs->put_file("/repo/spec/testdata/return.sh", "return\n"));
  must(mfs->put_file("/repo/spec/testdata/getopts-1523.sh",
                      "while getopts 'abc:' opt; do\n"
                      "  case $opt in\n"
                      "    a|b) echo \"opt:$opt\" ;;\n"
                      "    c) echo \"opt:$opt arg:$OPTARG\" ;;\n"
                      "    *) echo \"err:$opt\" ;;\n"
                      "  esac\n"
                      "done\n"
                      "shift $((OPTIND - 1))\n"
                      "[ $# -gt 0 ]\n"));
  auto interp = make_interpreter(mfs);
  RunResult rr;
  // bash prints what the lines before a syntax error wrote, then exits with 2
  std::string streamed;
  auto r = kivo::platform::rt::block_on(interp->exec_streaming(
      c.script, [&streamed](std::string_view o, std::string_view) { streamed.append(o); }));
  if (!r) {
    rr.error = r.error().to_string();
    rr.status = r.error().kind == ErrorKind::Parse ? 2 : 1;
    if (r.error().kind == ErrorKind::Parse) rr.out = streamed;
    return rr;
  }
  rr.out = r->stdout_text;
  rr.status = r->exit_code;
  // name the missing commands, to tell interpreter faults from absent utilities
  const std::string& e = r->stderr_text;
  for (std::size_t p = e.find(": command not found"); p != std::string::npos; p = e.find(": command not found", p + 1)) {
    std::size_t b = e.rfind(": ", p - 1);
    std::string name = b == std::string::npos ? "" : e.substr(b + 2, p - b - 2);
    if (rr.error.find(name) == std::string::npos) rr.error += (rr.error.empty() ? "missing: " : " ") + name;
  }
  return rr;
}

bool matches(const Expect& base, const Expect* alt, const RunResult& r) {
  std::optional<std::string> out = base.stdout_text;
  int status = base.status.value_or(0);
  if (alt) {
    if (alt->stdout_text) out = alt->stdout_text;
    if (alt->status) status = *alt->status;
  }
  if (out && *out != r.out) return false;
  return status == r.status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kivo_conformance DIR [--check FILE] [--write FILE] [--per-file] [--filter TEXT] [--show NAME]\n";
    return 2;
  }
  if (std::string(argv[1]) == "--exec" && argc > 2) {
    // Runs one script the way cases run, printing its output, errors and status.
    Case c;
    c.script = argv[2];
    auto mfs = std::make_shared<MemoryFs>();
    must(mfs->put_dir("/tmp"));
    must(mfs->put_dir("/home/user"));
    auto interp = make_interpreter(mfs);
    auto r = kivo::platform::rt::block_on(interp->exec(c.script));
    if (!r) std::cout << "ERROR: " << r.error().to_string() << "\n";
    else std::cout << r->stdout_text << "-- stderr\n" << r->stderr_text << "-- status " << r->exit_code << "\n";
    kivo::platform::rt::Runtime::global().shutdown();
    return 0;
  }
  fs::path dir = argv[1];
  std::string check, write, filter, show;
  bool per_file = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check" && i + 1 < argc) check = argv[++i];
    else if (a == "--write" && i + 1 < argc) write = argv[++i];
    else if (a == "--filter" && i + 1 < argc) filter = argv[++i];
    else if (a == "--show" && i + 1 < argc) show = argv[++i];
    else if (a == "--per-file") per_file = true;
  }
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().size() > 8 && e.path().string().ends_with(".test.sh")) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::set<std::string> must_pass;
  if (!check.empty()) {
    std::ifstream in(check);
    std::string l;
    while (std::getline(in, l))
      if (!l.empty()) must_pass.insert(l);
  }
  std::vector<std::string> passing;
  std::size_t passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> regressions;
  std::map<std::string, std::array<std::size_t, 3>> per;
  for (auto& f : files) {
    for (auto& c : parse_file(f)) {
      std::string id = c.file + "::" + c.name;
      if (!filter.empty() && id.find(filter) == std::string::npos) continue;
      if (c.bash_ni && c.bash_alts.empty()) {
        ++skipped;
        per[c.file][2]++;
        continue;
      }
      RunResult r = run_case(c);
      bool ok = matches(c.base, nullptr, r);
      for (auto& alt : c.bash_alts)
        if (!ok) ok = matches(c.base, &alt, r);
      if (!show.empty() && id.find(show) != std::string::npos) {
        std::cout << "== " << id << "\n-- script\n" << c.script << "-- stdout\n" << r.out << "-- status " << r.status
                  << (r.error.empty() ? "" : " error: " + r.error) << "\n-- expected\n"
                  << c.base.stdout_text.value_or("(any)") << "-- status " << c.base.status.value_or(0) << "\n";
      }
      if (ok) {
        ++passed;
        per[c.file][0]++;
        passing.push_back(id);
      } else {
        ++failed;
        per[c.file][1]++;
        std::cout << "FAIL " << id << (r.error.empty() ? "" : "  [" + r.error + "]") << "\n";
        if (must_pass.count(id)) regressions.push_back(id);
      }
    }
  }
  if (per_file) {
    for (auto& [file, n] : per) {
      std::size_t run = n[0] + n[1];
      std::cout << "  " << file << ": " << n[0] << "/" << run << " passed"
                << (run ? " (" + std::to_string(n[0] * 100 / run) + "%)" : "") << ", " << n[2] << " skipped\n";
    }
  }
  if (!write.empty()) {
    std::ofstream out(write);
    for (auto& p : passing) out << p << "\n";
  }
  for (auto& r : regressions) std::cout << "REGRESSION " << r << "\n";
  std::cout << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
  kivo::platform::rt::Runtime::global().shutdown();
  return regressions.empty() ? 0 : 1;
}
