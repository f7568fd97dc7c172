#include "shell/textproc/nfa.hpp"

namespace kivo::shell::textproc {

bool Nfa::search(std::string_view text, size_t start, size_t& out_begin, size_t& out_end,
                 std::vector<std::pair<size_t, size_t>>* groups, StopCheck& stop) const {
  const Program& P = *prog_;
  const std::vector<Inst>& prog_ = P.insts;
  const size_t ngroups_ = P.ngroups;
  const bool anchored_ = P.anchored;
  const bool has_first_ = P.has_first;
  const std::bitset<256>& first_ = P.first;
  // Without a request for groups only the whole match is tracked.
  const size_t nslots = groups ? 2 * ngroups_ : 2;
  const size_t n = text.size();
  const size_t npos = std::string_view::npos;
  // Thread lists: program counters plus their capture slots, in priority order.
  struct List {
    std::vector<int> pcs;
    std::vector<size_t> slots;  // pcs.size() * nslots
  };
  List cur, next;
  std::vector<unsigned> mark(prog_.size(), 0);
  unsigned generation = 0;
  std::vector<size_t> best_slots;
  bool matched = false;
  size_t best_begin = 0, best_end = 0;

  // Follows the empty transitions from `pc0` at position `pos` with capture slots `caps`
  // (a working copy, restored on the way back) and appends the threads that stop at a
  // consuming instruction or a match to `list`.
  struct Entry {
    int pc;
    int slot;  // >= 0: restore caps[slot] = value instead of exploring
    size_t value;
  };
  std::vector<Entry> stack;
  std::vector<size_t> work(nslots, npos);
  auto add = [&](List& list, int pc0, const size_t* caps0, size_t pos) {
    std::copy(caps0, caps0 + nslots, work.begin());
    stack.clear();
    stack.push_back({pc0, -1, 0});
    while (!stack.empty()) {
      Entry e = stack.back();
      stack.pop_back();
      if (e.slot >= 0) {
        work[static_cast<size_t>(e.slot)] = e.value;
        continue;
      }
      int pc = e.pc;
      while (true) {
        if (mark[static_cast<size_t>(pc)] == generation) break;
        mark[static_cast<size_t>(pc)] = generation;
        const Inst& in = prog_[static_cast<size_t>(pc)];
        bool follow = false;
        switch (in.op) {
          case Inst::Jmp: pc = in.x; continue;
          case Inst::Split:
            stack.push_back({in.y, -1, 0});
            pc = in.x;
            continue;
          case Inst::Save:
            if (static_cast<size_t>(in.x) < nslots) {
              stack.push_back({0, in.x, work[static_cast<size_t>(in.x)]});
              work[static_cast<size_t>(in.x)] = pos;
            }
            pc += 1;
            continue;
          case Inst::Bol: follow = pos == 0; break;
          case Inst::Eol: follow = pos == n; break;
          case Inst::WordB:
          case Inst::NotWordB: {
            bool a = pos > 0 && is_word_byte(static_cast<unsigned char>(text[pos - 1]));
            bool b = pos < n && is_word_byte(static_cast<unsigned char>(text[pos]));
            follow = (a != b) == (in.op == Inst::WordB);
            break;
          }
          default:
            list.pcs.push_back(pc);
            list.slots.insert(list.slots.end(), work.begin(), work.end());
            break;
        }
        if (follow) {
          pc += 1;
          continue;
        }
        break;
      }
    }
  };

  std::vector<size_t> fresh(nslots, npos);
  auto record = [&](const size_t* caps) {
    size_t b = caps[0], e = caps[1];
    if (!matched || b < best_begin || (b == best_begin && e > best_end)) {
      matched = true;
      best_begin = b;
      best_end = e;
      best_slots.assign(caps, caps + nslots);
    }
  };
  if (anchored_ && start > 0) return false;
  // Position of the next byte that can start a match, from `from` on (n when none).
  auto next_start = [&](size_t from) {
    if (!has_first_) return from;
    while (from < n && !first_[static_cast<unsigned char>(text[from])]) ++from;
    return from;
  };
  size_t first_pos = next_start(start);
  if (first_pos >= n && has_first_) return false;
  ++generation;
  add(cur, 0, fresh.data(), first_pos);
  for (size_t pos = first_pos;; ++pos) {
    if (stop.tick(cur.pcs.size() + 1)) return false;
    // Threads for pos + 1 share one generation, so each state is added once per position.
    ++generation;
    next.pcs.clear();
    next.slots.clear();
    for (size_t t = 0; t < cur.pcs.size(); ++t) {
      const Inst& in = prog_[static_cast<size_t>(cur.pcs[t])];
      const size_t* caps = &cur.slots[t * nslots];
      if (in.op == Inst::Match) {
        record(caps);
        continue;
      }
      if (pos >= n) continue;
      if (matched && caps[0] > best_begin) continue;  // cannot be leftmost any more
      unsigned char ch = static_cast<unsigned char>(text[pos]);
      int to = cur.pcs[t] + 1;
      bool ok = false;
      switch (in.op) {
        case Inst::Byte: ok = ch == in.c; break;
        case Inst::Set: ok = P.sets[static_cast<size_t>(in.x)][ch]; break;
        case Inst::Cont: ok = true; break;
        case Inst::Char: {
          // The whole character is checked here; its other bytes pass the Cont steps.
          unsigned len = P.char_length(in, text, pos);
          ok = len > 0;
          to = cur.pcs[t] + 5 - static_cast<int>(len);
          break;
        }
        default: break;
      }
      if (!ok) continue;
      add(next, to, caps, pos + 1);
    }
    if (pos >= n) break;
    // A match starting later can never be leftmost: start new threads only until one matched.
    if (!matched && !anchored_) {
      if (next.pcs.empty()) {
        // Nothing alive: skip to the next byte that can begin a match.
        size_t p = next_start(pos + 1);
        if (p >= n && has_first_) break;
        if (p > pos + 1) {
          ++generation;
          add(next, 0, fresh.data(), p);
          std::swap(cur, next);
          pos = p - 1;
          continue;
        }
      }
      add(next, 0, fresh.data(), pos + 1);
    }
    std::swap(cur, next);
    if (cur.pcs.empty() && (matched || anchored_)) break;
  }
  if (!matched) return false;
  out_begin = best_begin;
  out_end = best_end;
  if (groups) {
    groups->clear();
    best_slots.resize(2 * ngroups_, npos);
    for (size_t g = 0; g < ngroups_; ++g) {
      size_t b = best_slots[2 * g], e = best_slots[2 * g + 1];
      if (b == npos || e == npos) groups->push_back({npos, npos});
      else groups->push_back({b, e});
    }
  }
  return true;
}

}  // namespace kivo::shell::textproc
