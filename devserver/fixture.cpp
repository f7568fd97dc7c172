/*
 * Turns fixture JSON into store contents. load_fixture_json sets the clock and author, registers
 * API keys, and then creates each organisation and loads its repositories through load_repo.
 * load_repo adds the repository record and maps change labels to ids. It then builds each commit's
 * tree from a list of operations applied to its first parent's tree, so parents must be listed
 * before their children. load_fixture_file parses a file and lets "dir" trees resolve beside it,
 * and add_fixture_repo loads into a scratch store and moves the result over. nlohmann type and key
 * errors are caught and reported as kInvalidArgument "fixture: format: ...".
 */
#include "fixture.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kivo::devserver {

namespace {

using nlohmann::json;

// Every fixture error is kInvalidArgument with the place first, for example "fixture: o/r commit
// c2: duplicate commit id".
Error fixture_error(const std::string& where, const std::string& what) {
  return make_error(Code::kInvalidArgument, "fixture: " + where + ": " + what);
}

// Adds 6 bits per character to val; bits starts at -8, so a byte is emitted once 8 bits are
// pending. Trace of "TWE=": T(19) leaves bits at -2; W(22) gives val 1238, bits 4, and emits 77
// ('M'); E(4) gives val 79236, bits 2, and emits 97 ('a'); '=' is skipped, giving "Ma". Leftover
// bits are dropped, and any other character outside the alphabet, such as a space, fails.
std::optional<std::string> decode_base64(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return std::nullopt;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// A JSON number is used as given, so 100755 stays decimal. A string is read in base 8 and must be
// consumed whole: "100755" gives 33261, while "" or "1007x" fails. Negative numbers fail.
Result<std::uint32_t> parse_mode(const json& v, const std::string& where) {
  if (v.is_number_unsigned()) return v.get<std::uint32_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    try {
      std::size_t used = 0;
      unsigned long m = std::stoul(s, &used, 8);
      if (used == s.size()) return static_cast<std::uint32_t>(m);
    } catch (const std::exception&) {
    }
  }
  return fixture_error(where, "mode must be an octal string such as \"100755\" or a number");
}

// One file of a commit's "files" object as an operation.
Result<Op> file_op(const std::string& path, const json& v, const std::string& where) {
  // A plain string value is the file's content, with Op's default mode.
  Op op;
  op.path = path;
  op.kind = Op::Kind::kCreate;
  op.content_kind = Op::Content::kInline;
  if (v.is_string()) {
    op.content = v.get<std::string>();
    return op;
  }
  if (!v.is_object()) return fixture_error(where, "a file is a string or an object");
  // Keys are checked in order "dir", "symlink", then content, so an object with both "dir" and
  // "symlink" becomes a directory. The value of "dir" is never read.
  if (v.contains("dir")) {
    op.kind = Op::Kind::kMakeDir;
    return op;
  }
  if (v.contains("symlink")) {
    op.kind = Op::Kind::kSetSymlink;
    op.content = v.at("symlink").get<std::string>();
    return op;
  }
  // "base64" takes precedence over "content", and with neither the file is empty.
  if (v.contains("base64")) {
    auto data = decode_base64(v.at("base64").get<std::string>());
    if (!data) return fixture_error(where, "invalid base64");
    op.content = *data;
  } else {
    op.content = v.value("content", std::string());
  }
  // Only file objects reach here, so a "mode" on a directory or symlink is never read.
  if (v.contains("mode")) {
    auto mode = parse_mode(v.at("mode"), where);
    if (!mode) return mode.error();
    op.mode = *mode;
  }
  return op;
}

// Every file, symbolic link and empty directory below `root`, as operations.
Result<bool> directory_ops(const std::filesystem::path& root, std::vector<Op>& ops) {
  namespace fs = std::filesystem;
  // The error_code overloads turn filesystem failures into a fixture error instead of throwing.
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fixture_error(root.string(), "not a directory");
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) return fixture_error(root.string(), ec.message());
  // Sorting makes the operation order independent of iteration order and puts a directory before
  // its contents.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    Op op;
    op.path = p.lexically_relative(root).generic_string();  // relative() would follow links
    // symlink_status does not follow links, so a link is recorded with its target text even when
    // it dangles or points at a directory.
    auto status = fs::symlink_status(p);
    if (fs::is_symlink(status)) {
      op.kind = Op::Kind::kSetSymlink;
      op.content = fs::read_symlink(p).string();
    } else if (fs::is_directory(status)) {
      // A non-empty directory is made by the files below it, so only empty ones need kMakeDir.
      if (!fs::is_empty(p)) continue;
      op.kind = Op::Kind::kMakeDir;
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream buf;
      buf << in.rdbuf();
      op.kind = Op::Kind::kCreate;
      op.content_kind = Op::Content::kInline;
      op.content = buf.str();
      // Only the owner's execute bit chooses between the two modes; other permission bits are not
      // kept.
      const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      op.mode = exec ? kModeExec : kModeFile;
    } else {
      continue;
    }
    ops.push_back(std::move(op));
  }
  return true;
}

// Takes 16 bytes of sha1_raw over "change:org/repo/label", so the same fixture yields the same
// change ids on every load.
ChangeId label_change_id(const std::string& org, const std::string& repo, const std::string& label) {
  return *ChangeId::from_raw(sha1_raw("change:" + org + "/" + repo + "/" + label).substr(0, 16));
}

// Loads one repository object into `store` (its organisation exists there). Commits may read "dir"
// trees below `base_dir`; without one, "dir" is refused.
Result<std::string> load_repo(Store& store, const std::string& org, const json& jr,
                              const std::optional<std::filesystem::path>& base_dir) {
  if (!jr.is_object()) return fixture_error(org, "a repository is an object");
  if (!jr.contains("name") || !jr.at("name").is_string())
    return fixture_error(org, "a repository needs a \"name\" string");
  RepoRecord rec;
  rec.org = org;
  rec.name = jr.at("name").get<std::string>();
  const std::string where = org + "/" + rec.name;
  // The default id is "repo-" plus 12 hex digits of a hash of "org/name", which is stable across
  // loads; "id" in the JSON overrides it.
  rec.id = jr.value("id", "repo-" + to_hex(sha1_raw(org + "/" + rec.name)).substr(0, 12));
  rec.default_bookmark = jr.value("default_bookmark", std::string("main"));
  rec.created_at = jr.value("created_at", std::string("2024-01-01T00:00:00Z"));
  if (jr.contains("tags")) rec.tags = jr.at("tags").get<std::map<std::string, std::string>>();
  // A refusal from add_repo, such as a duplicate name or id, is reported as a fixture error naming
  // the repository.
  if (auto added = store.add_repo(rec); !added) return fixture_error(where, added.error().message);

  std::map<std::string, ChangeId> change_ids;
  if (jr.contains("changes")) {
    for (const auto& [label, text] : jr.at("changes").items()) {
      // Explicit ids come as 32 letters that from_reverse_hex reads; labels not listed here get
      // label_change_id later.
      auto id = ChangeId::from_reverse_hex(text.get<std::string>());
      if (!id) return fixture_error(where, "change \"" + label + "\" needs 32 letters k..z");
      change_ids[label] = *id;
    }
  }
  // Looked up by label, so a parent must be defined before the commit that names it.
  std::map<std::string, Oid> commits;
  std::map<std::string, Oid> trees;
  for (const json& jc : jr.value("commits", json::array())) {
    const std::string label = jc.at("id").get<std::string>();
    const std::string cw = where + " commit " + label;
    if (commits.count(label)) return fixture_error(cw, "duplicate commit id");
    std::vector<Oid> parents;
    std::optional<Oid> base;
    for (const json& p : jc.value("parents", json::array())) {
      auto it = commits.find(p.get<std::string>());
      if (it == commits.end()) return fixture_error(cw, "parent \"" + p.get<std::string>() + "\" is not defined before it");
      parents.push_back(it->second);
      // The tree starts from the first parent's tree, and later parents only become parents. A
      // root commit starts from no tree.
      if (!base) base = trees.at(it->first);
    }
    std::vector<Op> ops;
    // Directory operations come first, and "files" and "delete" are appended after them.
    if (jc.contains("dir")) {
      if (!base_dir) return fixture_error(cw, "\"dir\" is not accepted here: list the files inline");
      if (auto r = directory_ops(*base_dir / jc.at("dir").get<std::string>(), ops); !r) return r.error();
    }
    if (jc.contains("files")) {
      for (const auto& [path, v] : jc.at("files").items()) {
        auto op = file_op(path, v, cw + " file " + path);
        if (!op) return op.error();
        ops.push_back(std::move(*op));
      }
    }
    for (const json& d : jc.value("delete", json::array())) {
      Op op;
      op.kind = Op::Kind::kDelete;
      op.path = d.get<std::string>();
      op.recursive = true;
      ops.push_back(std::move(op));
    }
    std::vector<Conflict> conflicts;
    // Each side's contents are stored as blobs in the repository.
    for (const json& jk : jc.value("conflicts", json::array())) {
      Conflict k;
      k.path = jk.at("path").get<std::string>();
      for (const char* side : {"adds", "removes"}) {
        for (const json& content : jk.value(side, json::array())) {
          auto oid = store.put_blob(rec.id, content.get<std::string>());
          if (!oid) return fixture_error(cw, oid.error().message);
          (std::string(side) == "adds" ? k.adds : k.removes).push_back(*oid);
        }
      }
      // If no other operation writes the conflicted path and there is at least one add, the first
      // add's blob is written there so the tree has an entry.
      const bool listed = std::any_of(ops.begin(), ops.end(), [&](const Op& op) { return op.path == k.path; });
      if (!listed && !k.adds.empty()) {
        Op op;
        op.kind = Op::Kind::kCreate;
        op.path = k.path;
        op.content_kind = Op::Content::kBlob;
        op.blob = k.adds.front();
        ops.push_back(std::move(op));
      }
      conflicts.push_back(std::move(k));
    }
    auto tree = store.build_tree(rec.id, base, ops);
    if (!tree) return fixture_error(cw, tree.error().message);
    // "change" defaults to the commit's own label, so commits c1 and c2 both giving "change":"x"
    // share one change id.
    const std::string change_label = jc.value("change", label);
    auto cid = change_ids.find(change_label);
    if (cid == change_ids.end()) {
      // Stored so that later commits with the same label reuse this id.
      cid = change_ids.emplace(change_label, label_change_id(org, rec.name, change_label)).first;
    }
    auto oid = store.seed_commit(rec.id, cid->second, *tree, parents, jc.value("message", std::string()),
                                 std::move(conflicts));
    if (!oid) return fixture_error(cw, oid.error().message);
    commits[label] = *oid;
    trees[label] = *tree;
  }
  // Bookmarks are resolved after all commits, so one may name any commit; an unknown label fails.
  if (jr.contains("bookmarks")) {
    for (const auto& [name, target] : jr.at("bookmarks").items()) {
      auto it = commits.find(target.get<std::string>());
      if (it == commits.end()) return fixture_error(where, "bookmark \"" + name + "\" names an unknown commit");
      if (auto r = store.set_bookmark(rec.id, name, it->second); !r) return fixture_error(where, r.error().message);
    }
  }
  return rec.id;
}

}  // namespace

// Runs in order: clock, author, keys, organisations. An error partway leaves what was already
// loaded in the store; add_fixture_repo uses a scratch store to avoid that.
Result<bool> load_fixture_json(Store& store, const nlohmann::json& fixture, const std::filesystem::path& base_dir) {
  try {
    if (!fixture.is_object()) return fixture_error("top level", "must be an object");
    if (fixture.contains("time")) store.set_clock(fixture.at("time").get<std::int64_t>());
    if (fixture.contains("author")) {
      Person p;
      // Missing "name" or "email" keeps Person's defaults.
      p.name = fixture.at("author").value("name", p.name);
      p.email = fixture.at("author").value("email", p.email);
      store.set_author(std::move(p));
    }
    for (const json& k : fixture.value("api_keys", json::array())) {
      // A key without "orgs" is registered with ["*"].
      store.add_api_key(k.at("key").get<std::string>(),
                        k.value("orgs", std::vector<std::string>{"*"}));
    }
    for (const json& jo : fixture.value("orgs", json::array())) {
      const std::string org = jo.at("name").get<std::string>();
      if (auto r = store.add_org(org); !r) return fixture_error(org, r.error().message);
      for (const json& jr : jo.value("repos", json::array())) {
        if (auto r = load_repo(store, org, jr, base_dir); !r) return r.error();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return fixture_error("format", e.what());
  }
  return true;
}

Result<RepoRecord> add_fixture_repo(Store& store, const std::string& org, const nlohmann::json& repo,
                                    const std::optional<std::filesystem::path>& base_dir) {
  // An empty name is refused before any work is done.
  if (org.empty()) return make_error(Code::kInvalidArgument, "the organisation name is empty");
  // Built in a store of its own first, so that a mistake halfway leaves the running store untouched.
  Store scratch;
  // The scratch store copies the running store's clock and author so commits built there carry
  // them.
  scratch.set_clock(store.clock());
  scratch.set_author(store.author());
  if (auto r = scratch.add_org(org); !r) return r.error();
  // Initialised so it can be assigned inside the try block.
  Result<std::string> loaded = std::string();
  try {
    loaded = load_repo(scratch, org, repo, base_dir);
  } catch (const nlohmann::json::exception& e) {
    return fixture_error("format", e.what());
  }
  if (!loaded) return loaded.error();
  // Moves the loaded repository into the running store, and adopt_repo's own errors are returned
  // unchanged.
  return store.adopt_repo(scratch, *loaded);
}

Result<bool> load_fixture_file(Store& store, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fixture_error(path.string(), "cannot be read");
  // Passing false disables exceptions, so invalid JSON gives a discarded value instead of a throw.
  json fixture = json::parse(in, nullptr, false);
  if (fixture.is_discarded()) return fixture_error(path.string(), "is not valid JSON");
  // "dir" paths resolve against the fixture file's directory.
  return load_fixture_json(store, fixture, path.parent_path());
}

}  // namespace kivo::devserver
