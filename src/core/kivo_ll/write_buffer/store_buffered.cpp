// KivoLL::store_buffered: the buffered content of some files stored now, all together, for a
// caller that must know whether it is stored before it goes on (a shell command's writes, whose
// status depends on it). Unlike the sweeper it does not wait for the files to be quiet, and
// unlike flush_all it stores only the files it is given and tries each once.
#include <utility>

#include "core/kivo_ll/kivo_ll.hpp"
#include "core/kivo_ll/write_wal.hpp"

namespace kivo::core::ll {

Task<std::vector<StoreFailure>> KivoLL::store_buffered(std::vector<InodeNo> files) {
  std::vector<StoreFailure> failures;
  std::shared_ptr<WriteWal> wal = file_wal_;
  if (!wal || files.empty()) co_return failures;
  std::vector<WalResult<void>> stored = co_await wal->flush_together(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!stored[i]) failures.push_back(StoreFailure{files[i], to_ll_error(std::move(stored[i].error()))});
  }
  co_return failures;
}

}  // namespace kivo::core::ll
