/*
 * Runs a compiled regex program against text by backtracking, with a stack of pending choices and
 * a trail of capture writes so that resuming a choice restores the captures it saw. At every Split
 * a StateSet records the key (pc, position, back-referenced captures), and a path that reaches a
 * recorded key again is cut. Working memory sits in a thread-local Scratch that later calls reuse.
 * search tries each start position in turn and, at each, keeps the longest match any path reaches
 * before it reports the bounds and captures.
 */
#include "shell/textproc/backtrack.hpp"

#include <cstdint>
#include <cstring>

namespace kivo::shell::textproc {

namespace {

constexpr size_t npos = std::string_view::npos;
// Marks an unset capture inside a state key; real positions stay below it because search refuses
// texts this long or longer.
constexpr std::uint32_t kUnset = 0xFFFFFFFFu;

// The explored states: an open-addressing table of fixed-width keys (pc, position, the
// back-referenced capture slots), each slot stamped with the epoch it was written in, so that
// forgetting everything is one increment.
class StateSet {
 public:
  // A new key width reallocates 256 slots and restarts the epochs; the same width keeps the
  // allocation and only forgets.
  void reset(size_t width) {
    if (width != width_ || slots_.empty()) {
      width_ = width;
      cap_ = 256;
      slots_.assign(cap_ * (width_ + 1), 0);
      epoch_ = 0;
    }
    forget();
  }
  // Bumping the epoch makes every slot stale at once. Zero-filled slots carry stamp 0, so 0 must
  // never be a live epoch: when the counter wraps, the table is cleared and counting restarts at
  // 1.
  void forget() {
    ++epoch_;
    count_ = 0;
    if (epoch_ == 0) {
      std::fill(slots_.begin(), slots_.end(), 0);
      epoch_ = 1;
    }
  }
  size_t size() const { return count_; }

  // Adds `key` (width values); false when it was there already.
  bool insert(const std::uint32_t* key) {
    // Keeps the load at one half or less so that probing always meets an empty slot; cap_ stays a
    // power of two, which the masking in place needs.
    if ((count_ + 1) * 2 > cap_) grow();
    return place(key);
  }

 private:
  bool place(const std::uint32_t* key) {
    // Multiplies the key in word by word, then folds the high bits down, because only the low bits
    // choose the slot.
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (size_t k = 0; k < width_; ++k) h = (h ^ key[k]) * 0x100000001B3ull;
    h ^= h >> 29;
    size_t i = static_cast<size_t>(h) & (cap_ - 1);
    const size_t stride = width_ + 1;
    for (;;) {
      std::uint32_t* slot = &slots_[i * stride];
      // A slot stamped with another epoch is empty for this round, so probing for an absent key
      // ends at the first such slot.
      if (slot[0] != epoch_) {
        slot[0] = epoch_;
        std::memcpy(slot + 1, key, width_ * sizeof(std::uint32_t));
        ++count_;
        return true;
      }
      if (std::memcmp(slot + 1, key, width_ * sizeof(std::uint32_t)) == 0) return false;
      i = (i + 1) & (cap_ - 1);
    }
  }
  // Doubles the table and reinserts only the slots stamped with the current epoch, under a fresh
  // epoch 1; stale entries are dropped, and place rebuilds count_.
  void grow() {
    std::vector<std::uint32_t> old;
    old.swap(slots_);
    const size_t stride = width_ + 1;
    const size_t old_cap = cap_;
    const std::uint32_t live = epoch_;
    cap_ *= 2;
    slots_.assign(cap_ * stride, 0);
    epoch_ = 1;
    count_ = 0;
    for (size_t i = 0; i < old_cap; ++i)
      if (old[i * stride] == live) place(&old[i * stride + 1]);
  }

  std::vector<std::uint32_t> slots_;
  size_t width_ = 0;
  size_t cap_ = 0;
  size_t count_ = 0;
  std::uint32_t epoch_ = 0;
};

// A pending alternative: the pc and position to resume at, and the trail length to unwind the
// captures back to.
struct Choice {
  int pc;
  std::uint32_t pos;
  std::uint32_t trail;
};

// One capture write: the slot and its previous value, which is put back when the search backtracks
// past it.
struct Undo {
  std::uint32_t slot;
  size_t old;
};

// Per-thread working memory, reused from one search to the next.
struct Scratch {
  StateSet states;
  std::vector<Choice> choices;
  std::vector<Undo> trail;
  std::vector<size_t> caps, best;
  std::vector<std::uint32_t> key;
};

// ASCII-only case folding, used to compare back-referenced text when the program ignores case.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

bool same_text(std::string_view text, size_t a, size_t b, size_t len, bool icase) {
  if (!icase) return std::memcmp(text.data() + a, text.data() + b, len) == 0;
  for (size_t k = 0; k < len; ++k)
    if (fold(static_cast<unsigned char>(text[a + k])) != fold(static_cast<unsigned char>(text[b + k])))
      return false;
  return true;
}

}  // namespace

bool Backtracker::search(std::string_view text, size_t start, size_t& out_begin, size_t& out_end,
                         std::vector<std::pair<size_t, size_t>>* groups, StopCheck& stop) const {
  const Program& P = *prog_;
  const size_t n = text.size();
  // An anchored program can match only at position 0.
  if (start > n || (P.anchored && start > 0)) return false;
  // Positions are kept as 32-bit values in keys and choices, so a text of kUnset bytes or more
  // cannot be searched.
  if (n >= kUnset) {
    stop.fail("memory exhausted");
    return false;
  }
  thread_local Scratch s;
  const size_t nslots = 2 * P.ngroups;
  // A key holds the pc, the position and both ends of each back-referenced group: two referenced
  // groups give a width of 6.
  const size_t width = 2 + 2 * P.backref_groups.size();
  s.states.reset(width);
  s.key.resize(width);
  // Set once the memo has been cleared during the current start; a second overflow at the same
  // start ends the search.
  bool forgot_this_start = false;

  // Records the state about to branch at `pc`; false when it was explored before.
  auto first_visit = [&](int pc, size_t pos) {
    s.key[0] = static_cast<std::uint32_t>(pc);
    s.key[1] = static_cast<std::uint32_t>(pos);
    size_t k = 2;
    for (int g : P.backref_groups) {
      for (size_t slot : {2 * static_cast<size_t>(g), 2 * static_cast<size_t>(g) + 1}) {
        size_t v = s.caps[slot];
        s.key[k++] = v == npos ? kUnset : static_cast<std::uint32_t>(v);
      }
    }
    return s.states.insert(s.key.data());
  };

  for (size_t from = start; from <= n; ++from) {
    // The first-byte set skips starts that cannot open a match; when no such byte remains, there
    // is no match.
    if (P.has_first) {
      while (from < n && !P.first[static_cast<unsigned char>(text[from])]) ++from;
      if (from >= n) return false;
    }
    // States explored from earlier starts led to no match: they stay pruned. Only when one
    // start alone fills the table is the search given up.
    if (s.states.size() >= kMaxStates) s.states.forget();
    forgot_this_start = false;
    s.caps.assign(nslots, npos);
    s.choices.clear();
    s.trail.clear();
    s.choices.push_back({0, static_cast<std::uint32_t>(from), 0});
    bool found = false;
    size_t best_end = 0;
    while (!s.choices.empty()) {
      Choice c = s.choices.back();
      s.choices.pop_back();
      // Undoes every capture write made after this choice was pushed, so the captures are as they
      // were at the branch.
      while (s.trail.size() > c.trail) {
        s.caps[s.trail.back().slot] = s.trail.back().old;
        s.trail.pop_back();
      }
      int pc = c.pc;
      size_t pos = c.pos;
      for (;;) {
        if (stop.tick()) return false;
        const Inst& in = P.insts[static_cast<size_t>(pc)];
        bool ok = true;
        switch (in.op) {
          case Inst::Byte:
            ok = pos < n && static_cast<unsigned char>(text[pos]) == in.c;
            ++pos, ++pc;
            break;
          case Inst::Set:
            ok = pos < n && P.sets[static_cast<size_t>(in.x)][static_cast<unsigned char>(text[pos])];
            ++pos, ++pc;
            break;
          case Inst::Char: {
            // A Char instruction occupies four instruction slots, so pc moves by four; a length of
            // 0 means no character matches here.
            unsigned len = P.char_length(in, text, pos);
            ok = len > 0;
            pos += len;
            pc += 4;
            break;
          }
          case Inst::Cont: ++pc; break;  // passed over by Char
          case Inst::Split:
            // Memoising only at Split is enough, since that is the only place paths fork; a state
            // seen before leads nowhere new, so this path dies.
            if (!first_visit(pc, pos)) {
              ok = false;
              break;
            }
            // If the memo fills during this start, it is cleared once and the search goes on with
            // weaker pruning; a second fill, or a full choice stack, gives up.
            if (s.states.size() >= kMaxStates || s.choices.size() >= kMaxStates) {
              if (forgot_this_start || s.choices.size() >= kMaxStates) {
                stop.fail("memory exhausted");
                return false;
              }
              s.states.forget();
              forgot_this_start = true;
            }
            // The x branch runs now and y waits on the stack, so x is preferred.
            s.choices.push_back({in.y, static_cast<std::uint32_t>(pos),
                                 static_cast<std::uint32_t>(s.trail.size())});
            pc = in.x;
            break;
          case Inst::Jmp: pc = in.x; break;
          case Inst::Save:
            if (s.trail.size() >= 2 * kMaxStates) {
              stop.fail("memory exhausted");
              return false;
            }
            s.trail.push_back({static_cast<std::uint32_t>(in.x), s.caps[static_cast<size_t>(in.x)]});
            s.caps[static_cast<size_t>(in.x)] = pos;
            ++pc;
            break;
          case Inst::Bol: ok = pos == 0; ++pc; break;
          case Inst::Eol: ok = pos == n; ++pc; break;
          case Inst::WordB:
          case Inst::NotWordB: {
            bool a = pos > 0 && is_word_byte(static_cast<unsigned char>(text[pos - 1]));
            bool b = pos < n && is_word_byte(static_cast<unsigned char>(text[pos]));
            ok = (a != b) == (in.op == Inst::WordB);
            ++pc;
            break;
          }
          case Inst::Backref: {
            size_t b = s.caps[2 * static_cast<size_t>(in.x)];
            size_t e = s.caps[2 * static_cast<size_t>(in.x) + 1];
            // A group unset at either end matches nothing; e - b <= n - pos checks that the
            // referenced text fits in what remains without overflowing.
            ok = b != npos && e != npos && e >= b && e - b <= n - pos &&
                 same_text(text, b, pos, e - b, P.icase);
            if (ok) pos += e - b;
            ++pc;
            break;
          }
          case Inst::Match:
            // Keeps the longest end reached from this start; at equal length, the first path to
            // get there keeps its captures.
            if (!found || pos > best_end) {
              found = true;
              best_end = pos;
              s.best = s.caps;
            }
            ok = false;
            // A match ending at the end of the text cannot be beaten, so the pending choices are
            // dropped.
            if (pos == n) s.choices.clear();  // nothing can be longer
            break;
        }
        if (!ok) break;
      }
    }
    if (found) {
      out_begin = from;
      out_end = best_end;
      if (groups) {
        groups->clear();
        for (size_t g = 0; g < P.ngroups; ++g) {
          size_t b = s.best[2 * g], e = s.best[2 * g + 1];
          if (b == npos || e == npos) groups->push_back({npos, npos});
          else groups->push_back({b, e});
        }
      }
      return true;
    }
    // An anchored program has only the one start to try.
    if (P.anchored) return false;
  }
  return false;
}

}  // namespace kivo::shell::textproc
