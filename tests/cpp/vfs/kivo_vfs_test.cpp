// The shell's filesystem over the path filesystem: path normalisation, the error mapping, and
// each operation against the local service (content rules, attributes, listings, links and the
// refusals), plus a script run through the interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/kivo_fs/kivo_fs.hpp"
#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/write_wal.hpp"
#include "platform/rt/eager.hpp"
#include "platform/rt/runtime.hpp"
#include "ll/engine_service_fixture.hpp"
#include "shell/interpreter.hpp"
#include "shell/memory_fs.hpp"
#include "shell_adapter/kivo_vfs.hpp"

namespace kivo::shell_adapter {
namespace {

using core::ll::testing::run;
using shell::IoErrorKind;

// "kind: message" of a failed result, or "ok".
template <class T>
std::string outcome(const shell::Result<T>& r) {
  // A success collapses to "ok"; a failure becomes the kind's name, a colon and the message, for
  // example "not found: path not found: /acme/web/nope". Most cases below compare against this one
  // string, whichever way the call went.
  if (r) return "ok";
  return std::string(shell::io_error_kind_name(r.error().io.kind)) + ": " + r.error().message;
}

TEST(VfsPaths, NormaliseLexicallyFromTheRootAndRefuseNonUtf8Components) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A refused input is reported under the InvalidInput kind ("invalid input"), followed by the
  // engine's invalid-argument text.
  const std::string bad = "invalid input: invalid argument: invalid UTF-8 in path component";
  // ".." at the root stays at the root, so "/a/../../b" gives "/b". The empty string and relative
  // inputs are read from "/", and "." and repeated or trailing slashes drop out. A valid two-byte
  // UTF-8 name passes through unchanged.
  const std::vector<Case> cases = {
      {"/a/../../b", "/b"},  {"/..", "/"},          {"", "/"},
      {"a/b", "/a/b"},       {"/a//b/./c/", "/a/b/c"}, {"///", "/"},
      {"./x/../y", "/y"},    {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      // Dropping the bad name would make "/x/<bad>/y" mean "/x/y": refused instead.
      {"/x/\xff/y", bad},    {"\xc3", bad},
  };
  for (const auto& c : cases) {
    auto r = normalize_vfs_path(c.in);
    // Picking the value or outcome(r) lets one expected string cover both results. A case
    // expecting a path fails visibly if it is refused, and the other way round.
    EXPECT_EQ(r ? *r : outcome(r), c.out) << c.in;
    if (!r) {
      EXPECT_EQ(r.error().kind, shell::ErrorKind::Io);
      EXPECT_EQ(r.error().io.kind, IoErrorKind::InvalidInput);
    }
  }
}

TEST(VfsErrors, EachPathAndEngineErrorGetsItsKindAndKeepsItsText) {
  using core::fs::FsError;
  using core::ll::LlError;
  struct Case {
    FsError error;
    IoErrorKind kind;
  };
  // The same condition can map to different kinds depending on its source. A symlink loop from the
  // path layer is InvalidInput, but from the engine it is Other. Among data-layer errors, only
  // read_only gets its own kind here; repo_not_found falls back to Other.
  const std::vector<Case> cases = {
      {FsError::not_found("/a/b"), IoErrorKind::NotFound},
      {FsError::already_exists("/a"), IoErrorKind::AlreadyExists},
      {FsError::is_directory("/a"), IoErrorKind::IsADirectory},
      {FsError::not_directory("/a"), IoErrorKind::NotADirectory},
      {FsError::symlink_loop("/a"), IoErrorKind::InvalidInput},
      {FsError::invalid_argument("not a symlink"), IoErrorKind::InvalidInput},
      {FsError::name_too_long(5000, 4096), IoErrorKind::InvalidInput},
      {FsError::mount_point("/acme"), IoErrorKind::ResourceBusy},
      {LlError::not_repo_interior(1), IoErrorKind::Unsupported},
      {LlError::outside_repo_interior(2), IoErrorKind::NotFound},
      {LlError::path_not_found(3, "x"), IoErrorKind::NotFound},
      {LlError::not_empty(3, "d"), IoErrorKind::DirectoryNotEmpty},
      {LlError::symlink_loop(), IoErrorKind::Other},
      {LlError::is_directory(4), IoErrorKind::IsADirectory},
      {LlError::not_directory(4), IoErrorKind::NotADirectory},
      {LlError::unsupported("hard links"), IoErrorKind::Unsupported},
      {LlError::not_mounted("acme", "web"), IoErrorKind::NotFound},
      {LlError::stale(5), IoErrorKind::Other},
      {LlError::invalid_argument("bad name"), IoErrorKind::InvalidInput},
      {LlError::fault("broken invariant"), IoErrorKind::Other},
      {LlError::data(core::DataError::read_only()), IoErrorKind::ReadOnlyFilesystem},
      {LlError::data(core::DataError::repo_not_found("acme", "web")), IoErrorKind::Other},
  };
  for (const auto& c : cases) {
    // The expected text is taken from core::fs::to_string, so the test holds whatever wording that
    // function uses. Only the kind is fixed per case.
    const std::string text = core::fs::to_string(c.error);
    shell::Error e = fs_error_to_io(c.error);
    EXPECT_EQ(e.kind, shell::ErrorKind::Io) << text;
    EXPECT_EQ(e.io.kind, c.kind) << text;
    EXPECT_EQ(e.io.text, text);
    // to_string() of the shell error must equal the raw text. A prefix or a kind name added by the
    // adapter would show up twice in the shell's messages.
    EXPECT_EQ(e.to_string(), text) << "nothing is added to the path filesystem's text";
  }
  // The name-length error puts the actual length before the limit, joined by " > ".
  EXPECT_EQ(fs_error_to_io(FsError::name_too_long(5000, 4096)).io.text, "name too long: 5000 > 4096");
  // The invalid byte 0xFF is carried into the text as the UTF-8 replacement character (EF BF BD),
  // so the message itself stays valid UTF-8.
  EXPECT_EQ(fs_error_to_io(FsError::not_found("/a/\xff")).io.text, "path not found: /a/\xEF\xBF\xBD");
}

// The kind stays the table's (Other for the data layer's errors and faults); the system error
// behind the failure lets the interpreter name the reason ("bash: line 1: f: Read-only file
// system") instead of "Input/output error".
TEST(VfsErrors, TheSystemErrorBehindAFailureIsNamed) {
  using core::DataError;
  using core::fs::FsError;
  using core::ll::LlError;
  // Builds an engine data error that wraps a client error for a create-file call. The cases built
  // with it differ only in the status code, so their expected reasons follow from the code alone.
  const auto vcs = [](client::StatusCode code) {
    return LlError::data(DataError::sdk(core::sdk_op::kCreateFile, "f in acme/web",
                                        client::VcsError{client::GrpcStatus::make(code, "refused")}));
  };
  struct Case {
    FsError error;
    std::string reason;
    // Defaults to Other, so only the cases that map to another kind have to name one.
    IoErrorKind kind = IoErrorKind::Other;
  };
  // Only some causes get a specific reason: read-only, permission denied, ENOSPC from the heap or
  // the system, symlink loops, over-long names, and OutOfRange. OutOfRange reads as "File too
  // large". Every other cause, including FailedPrecondition, InvalidArgument, a system message
  // without a code, and a fault, falls back to "Input/output error".
  const std::vector<Case> cases = {
      {LlError::data(DataError::read_only()), "Read-only file system", IoErrorKind::ReadOnlyFilesystem},
      {vcs(client::StatusCode::kPermissionDenied), "Permission denied"},
      {vcs(client::StatusCode::kFailedPrecondition), "Input/output error"},
      {core::ll::fault_from_error(core::EphemeralHeapError::heap(platform::IoError::os(ENOSPC, "backing heap"))),
       "No space left on device"},
      {LlError::system(std::error_code(ENOSPC, std::generic_category())), "No space left on device"},
      {LlError::data(DataError::system("disk cache: broken")), "Input/output error"},
      {LlError::fault("broken invariant"), "Input/output error"},
      {FsError::symlink_loop("/a"), "Too many levels of symbolic links", IoErrorKind::InvalidInput},
      {LlError::symlink_loop(), "Too many levels of symbolic links"},
      {FsError::name_too_long(300, 255), "File name too long", IoErrorKind::InvalidInput},
      // the client's word for content over the service's request limit
      {vcs(client::StatusCode::kOutOfRange), "File too large"},
      {vcs(client::StatusCode::kInvalidArgument), "Input/output error"},
  };
  for (const auto& c : cases) {
    const std::string text = core::fs::to_string(c.error);
    shell::Error e = fs_error_to_io(c.error);
    EXPECT_EQ(e.io.kind, c.kind) << text;
    EXPECT_EQ(e.io.text, text);
    // io_error_reason supplies the words the interpreter prints after the file name. The kind
    // check on the line above stays independent of it.
    EXPECT_EQ(shell::io_error_reason(e.io), c.reason) << text;
  }
}

// A filesystem whose writes fail as the engine's do on a full disk (the write buffer's heap cannot
// grow), converted by the adapter: the commands name the system's reason, as bash and the GNU tools
// name ENOSPC, never the engine's text about its heap.
class FullDiskFs : public shell::MemoryFs {
 public:
  // Only the three content-writing calls fail. Everything else is inherited from MemoryFs, so
  // directories, stats and reads still work and the test can seed files.
  shell::FsTask<void> write_file(std::string, std::string) override { co_return shell::Unexpected(full()); }
  shell::FsTask<void> append_file(std::string, std::string) override { co_return shell::Unexpected(full()); }
  shell::FsTask<void> copy(std::string, std::string) override { co_return shell::Unexpected(full()); }

 private:
  // Goes through the same fault_from_error and fs_error_to_io conversion the real adapter uses.
  // The heap message and its path must therefore never appear in stderr; only the ENOSPC reason
  // should.
  static shell::Error full() {
    return fs_error_to_io(core::ll::fault_from_error(
        core::EphemeralHeapError::heap(platform::IoError::os(ENOSPC, "backing heap memory in /tmp/kivofs-wal-1"))));
  }
};

TEST(VfsErrors, AFullDiskIsNamedByEveryCommandAsTheSystemNamesIt) {
  auto fs = std::make_shared<FullDiskFs>();
  // put_dir and put_file seed the tree directly and do not go through the failing overrides.
  ASSERT_TRUE(fs->put_dir("/w"));
  ASSERT_TRUE(fs->put_file("/w/a.txt", "hello\n"));
  auto interp = shell::InterpreterBuilder().fs(fs).cwd("/w").build();
  // Four different write paths: a shell redirection, touch, tee, and cp. Only three print a
  // status, because touch is not followed by an echo. Tee's own output goes to /dev/null, so
  // stdout holds just the status lines.
  auto out = run(interp->exec("echo x > new.txt; echo st=$?; touch t.txt; echo x | tee u.txt >/dev/null; echo st=$?; "
                              "cp a.txt c.txt; echo st=$?"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "st=1\nst=1\nst=1\n");
  // Each command words its failure its own way, but every message ends with the same system
  // reason.
  EXPECT_EQ(out->stderr_text,
            "bash: line 1: new.txt: No space left on device\n"
            "touch: cannot touch 't.txt': No space left on device\n"
            "tee: u.txt: No space left on device\n"
            "cp: cannot create regular file 'c.txt': No space left on device\n");
}

// The adapter is built over a null filesystem, so these answers cannot depend on any engine state.
// Usage is all zeros, and every limit is the largest 64-bit value, 2^64 - 1.
TEST(VfsDefaults, AnswerWithTheInterfacesFixedValues) {
  KivoVfs vfs(nullptr);
  const shell::Usage usage = vfs.usage();
  EXPECT_EQ(usage.total_bytes, 0u);
  EXPECT_EQ(usage.file_count, 0u);
  EXPECT_EQ(usage.dir_count, 0u);
  const shell::FsLimits l = vfs.limits();
  for (std::uint64_t v : {l.max_total_bytes, l.max_file_size, l.max_file_count, l.max_dir_count, l.max_path_depth,
                          l.max_name_length, l.max_path_length}) {
    EXPECT_EQ(v, 18446744073709551615ull);
  }
  EXPECT_FALSE(vfs.snapshot().has_value());
  EXPECT_FALSE(vfs.restore(shell::Snapshot{}));
  EXPECT_EQ(vfs.extension(), nullptr);
  auto fifo = run(vfs.mkfifo("/acme/web/p", 0644));
  // mkfifo is refused with the Other kind ("other error") before any path lookup.
  EXPECT_EQ(outcome(fifo), "other error: mkfifo not supported");
}

class VfsOverService : public core::ll::testing::EngineServiceTest {
 protected:
  // The service starts once per suite from the fixture file and is stopped after the last test.
  // Each test then makes its own KivoFs over it in SetUp.
  static void SetUpTestSuite() { start_server(KIVO_SOURCE_DIR "/tests/cpp/vfs/fixtures/vfs.json"); }
  static void TearDownTestSuite() { stop_server(); }

  void SetUp() override {
    // The base SetUp runs first, because config() and options() are read right after it.
    EngineServiceTest::SetUp();
    core::ll::EngineConfig c = config();
    // resize(1) leaves the config with exactly one org entry, dropping any beyond the first.
    c.orgs.resize(1);
    auto made = run(core::fs::KivoFs::create(std::move(c), options()));
    // An ASSERT in SetUp stops the test before the body runs, so fs_ and vfs_ are never used
    // unset.
    ASSERT_TRUE(made) << to_string(made.error());
    fs_ = *made;
    vfs_ = std::make_shared<KivoVfs>(fs_);
  }

  std::shared_ptr<core::fs::KivoFs> fs_;
  std::shared_ptr<KivoVfs> vfs_;
};

TEST_F(VfsOverService, ReadFileHandsOutTextAndRefusesBinaryAndDirectories) {
  struct Case {
    std::string path;
    std::string expect;  // content, or "kind: message"
  };
  // The relative path with ".." is normalised before lookup, and the link is followed to its
  // target. A path that runs through a regular file ("README.md/x") is reported as not found, not
  // as not a directory.
  const std::vector<Case> cases = {
      {"/acme/web/README.md", "hello\n"},
      {"acme/web/src/../README.md", "hello\n"},
      {"/acme/web/link", "hello\n"},
      {"/acme/web/empty.txt", ""},
      {"/acme/web/binary.dat", "invalid data: " + std::string(kNotUtf8Content)},
      {"/acme/web/src", "is a directory: path is a directory: /acme/web/src"},
      {"/acme/web/nope", "not found: path not found: /acme/web/nope"},
      {"/acme/web/README.md/x", "not found: path not found: /acme/web/README.md/x"},
  };
  for (const auto& c : cases) {
    auto r = run(vfs_->read_file(c.path));
    // view() exposes the content. An empty file reads as "", unlike binary data, which is refused
    // with kNotUtf8Content as its message.
    EXPECT_EQ(r ? std::string(r->view()) : outcome(r), c.expect) << c.path;
  }
}

TEST_F(VfsOverService, StatReportsTheEntryItselfWithPermissionBitsAndOneTime) {
  auto run_sh = run(vfs_->stat("/acme/web/bin/run"));
  ASSERT_TRUE(run_sh) << outcome(run_sh);
  EXPECT_EQ(run_sh->type, shell::FileType::Regular);
  // 493 is 0755 in octal and, at 429, 420 is 0644, so the executable bit of bin/run comes through.
  EXPECT_EQ(run_sh->mode, 493u);
  EXPECT_EQ(run_sh->size, 10u);
  // Modified and changed time are the same value, matching the single time the test name mentions.
  EXPECT_EQ(run_sh->modified, run_sh->changed);

  auto readme = run(vfs_->stat("/acme/web/README.md"));
  ASSERT_TRUE(readme);
  EXPECT_EQ(readme->mode, 420u);

  auto link = run(vfs_->stat("/acme/web/link"));
  ASSERT_TRUE(link) << outcome(link);
  EXPECT_EQ(link->type, shell::FileType::Symlink);
  // stat does not follow the link: its size is the length of the target text "README.md", which is
  // 9 bytes.
  EXPECT_EQ(link->size, std::string("README.md").size());

  // A trailing slash on a directory is dropped by normalisation and still stats it.
  auto dir = run(vfs_->stat("/acme/web/src/"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->type, shell::FileType::Directory);

  EXPECT_EQ(outcome(run(vfs_->stat("/acme/web/missing"))), "not found: path not found: /acme/web/missing");
}

TEST_F(VfsOverService, ReadDirSortsNamesBytewiseAndReportsLinksAsLinks) {
  auto sorted = run(vfs_->read_dir("/acme/web/sorted"));
  ASSERT_TRUE(sorted) << outcome(sorted);
  std::vector<std::string> names;
  for (const auto& e : *sorted) names.push_back(e.name);
  // Bytewise order puts uppercase "B" (0x42) before every lowercase name, for example "a" (0x61).
  // A locale-aware order would give a different result.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ((*sorted)[0].metadata.size, 2u);

  auto top = run(vfs_->read_dir("/acme/web"));
  ASSERT_TRUE(top) << outcome(top);
  auto link = std::find_if(top->begin(), top->end(), [](const auto& e) { return e.name == "link"; });
  ASSERT_NE(link, top->end());
  EXPECT_TRUE(link->metadata.is_symlink());
  // The top listing must also be sorted by name, not only the fixture directory built for sorting.
  EXPECT_TRUE(std::is_sorted(top->begin(), top->end(), [](const auto& a, const auto& b) { return a.name < b.name; }));

  auto hollow = run(vfs_->read_dir("/acme/web/hollow"));
  ASSERT_TRUE(hollow) << outcome(hollow);
  EXPECT_TRUE(hollow->empty());

  auto root = run(vfs_->read_dir("/"));
  ASSERT_TRUE(root) << outcome(root);
  // The root lists exactly one entry.
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "acme");

  EXPECT_EQ(outcome(run(vfs_->read_dir("/acme/web/README.md"))),
            "not a directory: path is not a directory: /acme/web/README.md");
}

TEST_F(VfsOverService, ExistsFollowsLinksAndNeverFails) {
  // exists resolves the link to README.md, while a dangling link reports false. A name with an
  // invalid UTF-8 byte also yields false instead of an error.
  EXPECT_TRUE(run(vfs_->exists("/acme/web/link")));
  EXPECT_TRUE(run(vfs_->exists("acme/web/src")));
  EXPECT_FALSE(run(vfs_->exists("/acme/web/dangling")));
  EXPECT_FALSE(run(vfs_->exists("/acme/web/nope")));
  EXPECT_FALSE(run(vfs_->exists("/acme/\xff/web")));
}

TEST_F(VfsOverService, RemoveAndCopyRefuseWhatTheirFlagsDoNotCover) {
  // Without the recursive flag, remove refuses a directory even when it is empty; the read_dir
  // test shows "hollow" is empty.
  EXPECT_EQ(outcome(run(vfs_->remove("/acme/web/nope", false))), "not found: path not found: /acme/web/nope");
  EXPECT_EQ(outcome(run(vfs_->remove("/acme/web/hollow", false))),
            "is a directory: path is a directory: /acme/web/hollow");
  EXPECT_EQ(outcome(run(vfs_->copy("/acme/web/src", "/acme/web/copy"))),
            "is a directory: path is a directory: /acme/web/src");
  // The refused removal left the directory in place.
  EXPECT_TRUE(run(vfs_->exists("/acme/web/hollow")));
}

TEST_F(VfsOverService, ANonUtf8ComponentIsRefusedInsteadOfNarrowingTheTarget) {
  // Dropping the component would turn this into `rm -r /acme/web/src`.
  auto r = run(vfs_->remove("/acme/web/src/\xff", true));
  EXPECT_EQ(outcome(r), "invalid input: invalid argument: invalid UTF-8 in path component");
  EXPECT_TRUE(run(vfs_->exists("/acme/web/src/main.c")));
  // The same refusal applies to a new file's name on write.
  EXPECT_EQ(outcome(run(vfs_->write_file("/acme/web/\xfe.txt", "x"))),
            "invalid input: invalid argument: invalid UTF-8 in path component");
}

TEST_F(VfsOverService, SymlinkKeepsItsTargetAsWrittenWithinTheLengthLimit) {
  // The target "../x" is stored as written, not normalised against the link's directory. Only the
  // link's own path is normalised, as the "./" in the read_link path shows.
  auto made = run(vfs_->symlink("../x", "/acme/web/src/up"));
  ASSERT_TRUE(made) << outcome(made);
  auto target = run(vfs_->read_link("acme/web/src/./up"));
  ASSERT_TRUE(target) << outcome(target);
  EXPECT_EQ(*target, "../x");

  // The limit is inclusive: 4097 bytes is refused and leaves nothing behind, while exactly 4096 is
  // accepted.
  EXPECT_EQ(outcome(run(vfs_->symlink(std::string(4097, 't'), "/acme/web/long"))),
            "invalid input: name too long: 4097 > 4096");
  EXPECT_FALSE(run(vfs_->exists("/acme/web/long")));
  EXPECT_TRUE(run(vfs_->symlink(std::string(4096, 't'), "/acme/web/long")));

  // read_link on a regular file is an invalid argument, not a not-found error.
  EXPECT_EQ(outcome(run(vfs_->read_link("/acme/web/README.md"))), "invalid input: invalid argument: not a symlink");
}

TEST_F(VfsOverService, MkdirMakesLocalDirectoriesAndReportsExistingOnes) {
  ASSERT_TRUE(run(vfs_->mkdir("/acme/web/made", false)));
  // The recursive flag creates the missing parents "deep" and "er".
  EXPECT_TRUE(run(vfs_->mkdir("/acme/web/deep/er/est", true)));
  auto st = run(vfs_->stat("/acme/web/deep/er/est"));
  ASSERT_TRUE(st) << outcome(st);
  EXPECT_EQ(st->type, shell::FileType::Directory);
  // A second non-recursive mkdir of the same path reports already exists instead of succeeding
  // quietly.
  EXPECT_EQ(outcome(run(vfs_->mkdir("/acme/web/made", false))), "already exists: path already exists: /acme/web/made");
  EXPECT_TRUE(run(vfs_->remove("/acme/web/made", true)));
  EXPECT_FALSE(run(vfs_->exists("/acme/web/made")));
}

TEST_F(VfsOverService, WritesStoreAnyBytesAndReadsSeeThem) {
  // The write succeeds even though "new/dir" does not exist yet, so the write creates missing
  // parents itself.
  auto written = run(vfs_->write_file("/acme/web/new/dir/f.txt", "one\n"));
  ASSERT_TRUE(written) << outcome(written);
  ASSERT_TRUE(run(vfs_->append_file("/acme/web/new/dir/f.txt", "two\n")));
  auto back = run(vfs_->read_file("/acme/web/new/dir/f.txt"));
  ASSERT_TRUE(back) << outcome(back);
  EXPECT_EQ(back->view(), "one\ntwo\n");

  // Bytes that are not text are stored; only the read refuses them.
  ASSERT_TRUE(run(vfs_->write_file("/acme/web/raw.bin", std::string("\xff\x00", 2))));
  // The raw bytes 0xFF 0x00 are accepted on write. Only the read rejects them, with the
  // InvalidData kind.
  EXPECT_EQ(run(vfs_->read_file("/acme/web/raw.bin")).error().io.kind, IoErrorKind::InvalidData);

  // copy onto an existing file replaces its content, including what was appended above.
  ASSERT_TRUE(run(vfs_->copy("/acme/web/README.md", "/acme/web/new/dir/f.txt")));
  EXPECT_EQ(run(vfs_->read_file("/acme/web/new/dir/f.txt"))->view(), "hello\n");
}

// A script's change, once begun, runs to its end whatever the script's caller does, and the
// script learns its answer. Each runs as the binding runs a script (on an EagerStart's executor)
// after the caller stopped waiting, before that reached the run: the flag the binding sets at once
// is set, and no cancellation follows.
TEST_F(VfsOverService, AChangeBegunRunsToItsEndAfterTheScriptsCallerStoppedWaiting) {
  struct Case {
    std::string name;
    std::function<shell::FsTask<void>()> change;
    std::string gone, made;  // what the change removed, made
  };
  const std::vector<Case> cases = {
      {"write of a new file", [&] { return vfs_->write_file("/acme/web/left/new.txt", "x\n"); }, "", "/acme/web/left/new.txt"},
      {"mkdir", [&] { return vfs_->mkdir("/acme/web/left-dir", false); }, "", "/acme/web/left-dir"},
      {"removal", [&] { return vfs_->remove("/acme/web/empty.txt", false); }, "/acme/web/empty.txt", ""},
      {"move", [&] { return vfs_->rename("/acme/web/sorted/b", "/acme/web/moved-b"); }, "/acme/web/sorted/b",
       "/acme/web/moved-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh EagerStart, so the cancel request of one case cannot reach the next.
    platform::rt::EagerStart eager(platform::rt::Runtime::global().executor());
    // The cancel is requested before the change is spawned. The change therefore starts with the
    // request already in place, as the comment above describes.
    eager.executor().request_cancel();
    // The promise is shared with the completion handler, which may run after this iteration's
    // locals would otherwise be gone.
    auto answer = std::make_shared<std::promise<shell::Result<void>>>();
    std::future<shell::Result<void>> answered = answer->get_future();
    // The handler receives both the exception and the Result. A throw is rethrown from get();
    // otherwise the Result is delivered unchanged.
    asio::co_spawn(eager.executor(), c.change(), [answer](std::exception_ptr e, shell::Result<void> r) {
      if (e) answer->set_exception(e);
      else answer->set_value(std::move(r));
    });
    eager.hand_off();
    // The lambda turns a thrown exception into a recorded failure and a failed Result. The loop
    // then goes on to check the other cases instead of aborting the test.
    shell::Result<void> r = [&]() -> shell::Result<void> {
      try {
        return answered.get();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the change threw: " << e.what();
        return shell::Unexpected(shell::Error::internal(e.what()));
      }
    }();
    EXPECT_TRUE(r) << outcome(r);
    // An empty "gone" or "made" means the case has nothing of that kind to check.
    if (!c.gone.empty()) {
      EXPECT_FALSE(run(vfs_->exists(c.gone)));
    }
    if (!c.made.empty()) {
      EXPECT_TRUE(run(vfs_->exists(c.made)));
    }
  }
}

TEST_F(VfsOverService, SetTimesAndChmodResolveThePathFirst) {
  // Both calls look up the path before doing anything, so a missing path gives not found. They do
  // not report success for a missing path.
  EXPECT_EQ(outcome(run(vfs_->set_times("/acme/web/nope", shell::SystemTime{}))),
            "not found: path not found: /acme/web/nope");
  EXPECT_EQ(outcome(run(vfs_->chmod("/acme/web/nope", 0600))), "not found: path not found: /acme/web/nope");
  auto before = run(vfs_->stat("/acme/web/README.md"));
  ASSERT_TRUE(before);
  auto touched = run(vfs_->set_times("/acme/web/README.md", shell::SystemTime{} + std::chrono::hours(1)));
  ASSERT_TRUE(touched) << outcome(touched);
  auto after = run(vfs_->stat("/acme/web/README.md"));
  ASSERT_TRUE(after);
  // set_times succeeds but changes nothing visible: the modified time read back is the same as
  // before the call.
  EXPECT_EQ(after->modified, before->modified) << "the engine keeps its own times";
}

// The adapter reads "" as the root (its normalisation), which refuses removal; the interpreter
// never hands it "" for a script's empty operand, which names no file there.
TEST_F(VfsOverService, AnEmptyPathNeverReachesTheRepositoryFromAScript) {
  // remove("") reaches the adapter as the root and fails, even with the recursive flag. README.md
  // is still there afterwards.
  EXPECT_FALSE(run(vfs_->remove("", true)));
  EXPECT_TRUE(run(vfs_->exists("/acme/web/README.md")));
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web/src").build();
  // The script tries the empty operand both from a variable and as a literal. Only one of the two
  // rm commands reports on stderr. The first echo prints the status of `rm -r ''` (1), and the
  // second prints that of `ls -d` (2).
  auto out = run(interp->exec("d=''; rm -rf \"$d\"; rm -r ''; echo $?; ls -d \"$d\"; echo $?; ls"));
  ASSERT_TRUE(out) << out.error().to_string();
  // The final ls shows that src still holds its contents.
  EXPECT_EQ(out->stdout_text, "1\n2\nmain.c\nutil\n");
  EXPECT_EQ(out->stderr_text,
            "rm: cannot remove '': No such file or directory\nls: cannot access '': No such file or directory\n");
  EXPECT_TRUE(run(vfs_->exists("/acme/web/src/main.c")));
  EXPECT_TRUE(run(vfs_->exists("/acme/web/README.md")));
}

// The adapter reads "dir/" as "dir" (its normalisation); the interpreter checks that a name ending
// in "/" is a directory before the adapter sees it, so `cp file backup/` never makes a file "backup".
TEST_F(VfsOverService, ANameEndingInASlashReachesOnlyADirectoryFromAScript) {
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web").build();
  // Statuses are echoed only after cp and mv. The redirection and cat fail with only a message,
  // and `ls src/` shows a trailing slash on a real directory still works.
  auto out = run(interp->exec("cp README.md backup/; echo $?; mv README.md nodir/; echo $?; echo hi > nodir/; "
                              "cat README.md/; ls src/"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "1\n1\nmain.c\nutil\n");
  EXPECT_EQ(out->stderr_text,
            "cp: cannot create regular file 'backup/': Not a directory\n"
            "mv: cannot move 'README.md' to 'nodir/': Not a directory\n"
            "bash: line 1: nodir/: Is a directory\n"
            "cat: README.md/: Not a directory\n");
  // None of the failed commands created "backup" or "nodir", and mv left README.md in place.
  EXPECT_FALSE(run(vfs_->exists("/acme/web/backup")));
  EXPECT_FALSE(run(vfs_->exists("/acme/web/nodir")));
  EXPECT_TRUE(run(vfs_->exists("/acme/web/README.md")));
}

// Modification times: an entry shows its repository's time until a create, a write, an append
// or a truncation sets it to the call's time, and storing the content (after which nothing holds
// the file's inode) does not take it back. Each call runs at its own second of the hand-moved
// clock, so `find -newer`, `ls -t` and `-nt` tell them apart.
TEST_F(VfsOverService, WritesSetModificationTimesThatStoringKeeps) {
  using namespace std::chrono_literals;
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web").build();
  // Every step moves the clock by one second before its script runs, so consecutive writes get
  // distinct times. An ASSERT inside the lambda only returns from the lambda, not from the test.
  const auto step = [&](const std::string& script) {
    clock().advance(1s);
    auto out = run(interp->exec(script));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->stderr_text, "") << script;
  };
  // The ls only reads, so nothing is stamped; it only moves the clock past the repository's time.
  step("ls > /dev/null");  // the repository's time: before everything below
  step("touch stamp");
  step("echo more >> README.md");
  step(": > bin/run");
  step("echo x > new.txt");
  // Taken right after the last write, so it equals the time new.txt was written, the latest write.
  const auto written = clock().now_wall();
  const std::string checks =
      "find . -newer stamp -type f | sort; ls -t new.txt bin/run README.md stamp src/main.c; "
      "[ new.txt -nt README.md ] && echo newer; [ src/main.c -nt stamp ] || echo older";
  // find lists the three files written after the stamp, and ls -t lists newest first. src/main.c,
  // never written, keeps the repository's time and comes last, which makes it older than the
  // stamp.
  const std::string expected =
      "./README.md\n./bin/run\n./new.txt\n"
      "new.txt\nbin/run\nREADME.md\nstamp\nsrc/main.c\n"
      "newer\nolder\n";
  auto before = run(interp->exec(checks));
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before->stdout_text, expected);

  // The flush is given a deadline 60 seconds ahead. Zero still-dirty entries means every buffered
  // write was stored before the same checks run again.
  core::ll::FlushAllReport report = run(fs_->flush_all(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(report.still_dirty, 0u);
  auto after = run(interp->exec(checks));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->stdout_text, expected) << "once stored";
  auto stat = run(vfs_->stat("/acme/web/new.txt"));
  ASSERT_TRUE(stat);
  // The stored time keeps nanosecond precision and equals the clock reading from the last write.
  EXPECT_EQ(stat->modified, std::chrono::time_point_cast<std::chrono::nanoseconds>(written));
}

// The interpreter over the adapter: a script's relative paths, globbing and listing all reach the
// mounted repository.
TEST_F(VfsOverService, AScriptReadsTheRepositoryThroughTheAdapter) {
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web").build();
  // Paths resolve against the cwd "/acme/web", and the glob matches a real entry in src. cat of
  // binary.dat fails with status 1, which the last echo prints.
  auto out = run(interp->exec("cat README.md; ls sorted; echo src/*.c; cat binary.dat; echo $?"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "hello\nB\na\nab\nb\nsrc/main.c\n1\n");
  // Only a fragment of the message is checked, so the exact wording of the refusal can change.
  EXPECT_NE(out->stderr_text.find("not valid UTF-8"), std::string::npos) << out->stderr_text;
}

// A command's writes of existing files are stored before its status is known (the engine's clock
// stands still here, so its sweeper stores nothing by itself): a command that wrote several files
// sends them in one request with one snapshot, and each command its own.
TEST_F(VfsOverService, ACommandsWritesAreStoredTogetherBeforeItsStatus) {
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web").build();
  // sed -i rewrites three existing files in one command, and the append is a second command.
  auto out = run(interp->exec("sed -i s/^/edited-/ README.md sorted/a sorted/b; echo one=$?; "
                              "echo appended >> src/main.c; echo two=$?"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "one=0\ntwo=0\n");
  EXPECT_EQ(out->stderr_text, "");
  // control() reads the service's copy, not the adapter's, so these checks show the content was
  // stored, not just buffered.
  EXPECT_EQ(*control().read_file("acme", "web", "README.md"), "edited-hello\n");
  EXPECT_EQ(*control().read_file("acme", "web", "sorted/a"), "edited-a\n");
  EXPECT_EQ(*control().read_file("acme", "web", "sorted/b"), "edited-b\n");
  EXPECT_EQ(*control().read_file("acme", "web", "src/main.c"), "int main;\nappended\n");
  const std::vector<devserver::LogEntry> applied = control().log("ApplyOps");
  // Two requests for two commands: three ops in the first and one in the second, with one snapshot
  // change each.
  ASSERT_EQ(applied.size(), 2u) << "one request per command";
  EXPECT_EQ(applied[0].fields.at("ops").size(), 3u);
  EXPECT_EQ(applied[1].fields.at("ops").size(), 1u);
  EXPECT_EQ(control().count("SnapshotChange"), 2u);
  // After both commands, the write log holds no dirty keys.
  EXPECT_TRUE(fs_->engine()->file_wal().dirty_keys().empty());
}

// A store the service refuses fails the command that wrote, with the reason, as a refused create of a
// new file does: `&&` stops and the run's status says so. The content stays buffered (reads see it).
TEST_F(VfsOverService, AWriteTheServiceRefusesFailsItsCommandLikeARefusedCreate) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
  };
  // Each case writes in a different way: truncating an existing file, appending, creating a new
  // file, cp, and a multi-file sed -i. Each one's message ends with "Input/output error" for the
  // status injected below.
  const std::vector<Case> cases = {
      {"echo new > README.md && echo ran", "", "bash: line 1: README.md: Input/output error\n"},
      {"echo more >> sorted/a && echo ran", "", "bash: line 1: sorted/a: Input/output error\n"},
      {"echo new > brand-new.txt && echo ran", "", "bash: line 1: brand-new.txt: Input/output error\n"},
      {"cp sorted/b src/main.c && echo ran", "", "cp: src/main.c: Input/output error\n"},
      {"sed -i s/b/B/ sorted/b sorted/ab; echo status=$?", "status=1\n",
       "sed: sorted/b: Input/output error\nsed: sorted/ab: Input/output error\n"},
  };
  // The fault stays in place for all five cases, and each of their stores is refused.
  control().add_fault(devserver::GrpcFault{.method = "ApplyOps", .times = -1, .status = 9});
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web").build();
  for (const Case& c : cases) {
    auto out = run(interp->exec(c.script));
    ASSERT_TRUE(out) << out.error().to_string();
    // Where the script ends in an echo, its own status is 0. The sed case prints its status
    // instead, which is 1.
    EXPECT_EQ(out->exit_code, c.out.empty() ? 1 : 0) << c.script;
    EXPECT_EQ(out->stdout_text, c.out) << c.script;
    EXPECT_EQ(out->stderr_text, c.err) << c.script;
  }
  // The faults are cleared before checking, so the reads below see the adapter's buffer and not
  // more refusals.
  control().clear_faults();
  // The service still has the original README.md, because no store succeeded.
  EXPECT_EQ(*control().read_file("acme", "web", "README.md"), "hello\n");
  auto kept = run(interp->exec("cat README.md sorted/a src/main.c"));
  ASSERT_TRUE(kept) << kept.error().to_string();
  // Reads still see the buffered content: README.md was replaced with "new", sorted/a gained
  // "more", and src/main.c holds the "b" copied from sorted/b.
  EXPECT_EQ(kept->stdout_text, "new\na\nmore\nb\n");
}

// A name or path over the path filesystem's limits is "File name too long" as the kernel says it,
// and a new file whose content the service refuses for its size "File too large".
TEST_F(VfsOverService, LimitsAndRefusalsAreToldInTheSystemsWords) {
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web").build();
  // 300 bytes exceeds the name limit, so every command that uses the name fails.
  const std::string n(300, 'a');
  // Seven uses of the name: a redirection, touch, mkdir, cd, cat, source, and running it as a
  // command. Only the last status is printed, and it is 126.
  auto out = run(interp->exec("n=" + n + "; echo x > $n; touch $n; mkdir $n; cd $n; cat $n; source $n; ./$n; echo st=$?"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stderr_text,
            "bash: line 1: " + n + ": File name too long\n"
            "touch: cannot touch '" + n + "': File name too long\n"
            "mkdir: cannot create directory \u2018" + n + "\u2019: File name too long\n"
            "bash: line 1: cd: " + n + ": File name too long\n"
            "cat: " + n + ": File name too long\n"
            "bash: line 1: " + n + ": File name too long\n"
            "bash: line 1: ./" + n + ": File name too long\n");
  EXPECT_EQ(out->stdout_text, "st=126\n");

  // The fault applies once and carries a size message. Only this one store is refused, with the
  // reason "File too large".
  control().add_fault(devserver::GrpcFault{.method = "ApplyOps", .times = 1, .status = 8,
                                           .message = "Received message larger than max (5000 vs. 4096)"});
  // The && stops rm from running after the failed store.
  out = run(interp->exec("cat README.md > big.txt && rm README.md; echo st=$?"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, "st=1\n");
  EXPECT_EQ(out->stderr_text, "bash: line 1: big.txt: File too large\n");
  // A failed new file is not left behind, and README.md survives because rm never ran.
  EXPECT_FALSE(run(vfs_->exists("/acme/web/big.txt")));
  EXPECT_TRUE(run(vfs_->exists("/acme/web/README.md")));
}

// On a read-only mount every change a script makes is refused as a read-only filesystem refuses
// it: "Read-only file system" from a redirection and from each command alike.
class VfsReadOnly : public VfsOverService {
 protected:
  void SetUp() override {
    // This calls EngineServiceTest::SetUp directly instead of VfsOverService::SetUp. Only one
    // KivoFs is created, and it is read-only. The server started for the suite is reused.
    EngineServiceTest::SetUp();
    core::ll::EngineConfig c = config();
    c.orgs.resize(1);
    // The only difference from the parent fixture's SetUp is the read-only access mode.
    c.access_mode = client::AccessMode::kReadOnly;
    auto made = run(core::fs::KivoFs::create(std::move(c), options()));
    ASSERT_TRUE(made) << to_string(made.error());
    fs_ = *made;
    vfs_ = std::make_shared<KivoVfs>(fs_);
  }
};

TEST_F(VfsReadOnly, ChangesAreRefusedAsByAReadOnlyFileSystem) {
  auto interp = shell::InterpreterBuilder().fs(vfs_).cwd("/acme/web").build();
  // Every kind of change is tried: redirection, rm, rm -f, cp, mv and touch. rm -f still fails and
  // reports, since the file exists but cannot be removed.
  auto out = run(interp->exec("echo x > new.txt; rm README.md; echo rm=$?; rm -f src/main.c; echo rmf=$?; "
                              "cp README.md copy.txt; echo cp=$?; mv README.md moved.txt; echo mv=$?; touch t.txt; "
                              "echo touch=$?; cat README.md"));
  ASSERT_TRUE(out) << out.error().to_string();
  // Each change has status 1, while the cat at the end still reads the unchanged README.md.
  EXPECT_EQ(out->stdout_text, "rm=1\nrmf=1\ncp=1\nmv=1\ntouch=1\nhello\n");
  EXPECT_EQ(out->stderr_text,
            "bash: line 1: new.txt: Read-only file system\n"
            "rm: cannot remove 'README.md': Read-only file system\n"
            "rm: cannot remove 'src/main.c': Read-only file system\n"
            "cp: cannot create regular file 'copy.txt': Read-only file system\n"
            "mv: cannot move 'README.md' to 'moved.txt': Read-only file system\n"
            "touch: cannot touch 't.txt': Read-only file system\n");
  // The redirection created nothing, and the refused rm and mv left README.md in place.
  EXPECT_FALSE(run(vfs_->exists("/acme/web/new.txt")));
  EXPECT_TRUE(run(vfs_->exists("/acme/web/README.md")));
}

}  // namespace
}  // namespace kivo::shell_adapter
