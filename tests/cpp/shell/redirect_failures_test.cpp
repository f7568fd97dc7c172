// A redirected file that cannot be written (a full disk, a read-only filesystem, a refused create)
// fails the command that wrote to it: status 1 with the reason in bash's words, so `&&` stops,
// `set -e` exits and the ERR trap runs, and what could not be written is never half-written later.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "script_table.hpp"

namespace kivo::shell::testing {
namespace {

// A filesystem that keeps what it is given (it defers new files, as the service's does) and
// refuses its next `refusals` writes with `refusal`.
class RefusingFs : public MemoryFs {
 public:
  RefusingFs(Error refusal, int refusals) : refusal_(std::move(refusal)), refusals_(refusals) {}
  FsTask<bool> defer_new_file(std::string) override { co_return true; }
  FsTask<void> write_file(std::string p, std::string c) override {
    if (refuse()) co_return Unexpected(refusal_);
    co_return co_await MemoryFs::write_file(std::move(p), std::move(c));
  }
  FsTask<void> append_file(std::string p, std::string c) override {
    if (refuse()) co_return Unexpected(refusal_);
    co_return co_await MemoryFs::append_file(std::move(p), std::move(c));
  }

 private:
  bool refuse() {
    if (refusals_ <= 0) return false;
    --refusals_;
    return true;
  }
  Error refusal_;
  int refusals_;
};

struct Refusal {
  Error error;
  std::string reason;  // as the message names it
};

Refusal system_refusal(int errno_value) {
  Error e = Error::io_error(IoErrorKind::Other, "refused by the test");
  e.io.code = std::error_code(errno_value, std::generic_category());
  return {e, std::error_code(errno_value, std::generic_category()).message()};
}

std::vector<Refusal> refusals() {
  return {system_refusal(ENOSPC), system_refusal(EROFS),
          {Error::io_error(IoErrorKind::PermissionDenied, "refused by the test"), "Permission denied"}};
}

std::shared_ptr<RefusingFs> refusing(const Error& refusal, int refusals) {
  auto fs = std::make_shared<RefusingFs>(refusal, refusals);
  EXPECT_TRUE(fs->put_dir("/home/user"));
  EXPECT_TRUE(fs->put_file("/home/user/old.txt", "hello\n"));
  return fs;
}

TEST(RedirectionFailures, TheCommandWhoseOutputWasNotWrittenFails) {
  for (const Refusal& r : refusals()) {
    const std::string said = ": " + r.reason + "\n";
    const std::vector<ScriptCase> cases = {
        // the user's file survives: `rm` never runs
        {"cat old.txt > new.txt && rm old.txt; echo \"st=$?\"; ls", "st=1\nold.txt\n", 0, "bash: line 1: new.txt" + said},
        {"set -e; echo x >> old.txt; echo after", "", 1, "bash: line 1: old.txt" + said},
        {"trap 'echo \"[trap $?]\"' ERR\necho x > new.txt; echo after", "[trap 1]\nafter\n", 0,
         "bash: line 2: new.txt" + said},
        {"{ echo a; echo b; } > new.txt || echo \"group $?\"", "group 1\n", 0, "bash: line 1: new.txt" + said},
        {"x=1 > new.txt; echo \"st=$?\"", "st=1\n", 0, "bash: line 1: new.txt" + said},
        // a descriptor kept open: the command that wrote through it fails, the next one does not
        {"exec 3>>old.txt; echo z >&3; echo \"st=$?\"; true; echo \"st=$?\"", "st=1\nst=0\n", 0,
         "bash: line 1: old.txt" + said},
        // opened, never written: made empty when the command ends
        {"true > empty.txt; echo \"st=$?\"", "st=1\n", 0, "bash: line 1: empty.txt" + said},
    };
    for (const ScriptCase& c : cases) {
      auto in = make(refusing(r.error, 1000));
      SCOPED_TRACE(r.reason);
      expect_script(*in, c, Stderr::Exact);
    }
  }
}

// A redirection that cannot find out whether its file is there (the filesystem fails to look)
// fails its command with the reason; the file is never taken for a new one, which would add the
// output after its content.
class UnseeingFs : public MemoryFs {
 public:
  FsTask<bool> defer_new_file(std::string) override { co_return true; }
  FsTask<Metadata> stat(std::string p) override {
    if (p == "/home/user/old.txt" && blind_ > 0) {
      --blind_;
      Error e = Error::io_error(IoErrorKind::Other, "refused by the test");
      e.io.code = std::error_code(EIO, std::generic_category());
      co_return Unexpected(e);
    }
    co_return co_await MemoryFs::stat(std::move(p));
  }

 private:
  int blind_ = 1;
};

TEST(RedirectionFailures, AFileThatCouldNotBeLookedAtIsNeverTakenForANewOne) {
  for (const std::string op : {">", ">>"}) {
    auto fs = std::make_shared<UnseeingFs>();
    ASSERT_TRUE(fs->put_dir("/home/user"));
    ASSERT_TRUE(fs->put_file("/home/user/old.txt", "hello\n"));
    auto in = make(fs);
    RunResult out = run(*in, "echo x " + op + " old.txt; echo \"st=$?\"; cat old.txt");
    ASSERT_FALSE(out.error) << out.error->to_string();
    EXPECT_EQ(out.out, "st=1\nhello\n") << op;
    EXPECT_EQ(out.err, "bash: line 1: old.txt: Input/output error\n") << op;
  }
}

// Output written out in pieces while a long command runs: once a piece is refused, the rest is
// dropped (the file never gets later pieces after a gap) and the command fails.
TEST(RedirectionFailures, APieceRefusedMidwayDropsTheRestOfTheOutput) {
  const Refusal r = system_refusal(ENOSPC);
  auto fs = refusing(r.error, 1);  // only the first write-out is refused
  auto in = make(fs);
  const std::string line(1000, 'x');
  RunResult out = run(*in, "for i in $(seq 3000); do echo " + line + "; done >> old.txt; echo \"st=$?\"; cat old.txt");
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(out.out, "st=1\nhello\n");
  EXPECT_EQ(out.err, "bash: line 1: old.txt: No space left on device\n") << "reported once";
}

// A run whose last write-out fails does not end with 0.
TEST(RedirectionFailures, ARunEndsWithOneWhenItsOutputCouldNotBeWrittenAtTheEnd) {
  const Refusal r = system_refusal(ENOSPC);
  auto in = make(refusing(r.error, 1000));
  RunResult out = run(*in, "exec 4>never.txt");
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "bash: line 1: never.txt: No space left on device\n");
}

}  // namespace
}  // namespace kivo::shell::testing
