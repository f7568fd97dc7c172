// Variable assignments: scalars, array elements, whole arrays and appends.
#include <algorithm>
#include <optional>

#include "shell/exec/shell_state.hpp"

namespace kivo::shell {

namespace {
// declare -l / -u: the value as the variable keeps it (its elements too)
void apply_case(const Var& v, std::string& value) {
  if (v.lower) for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.upper) for (auto& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
}  // namespace

asio::awaitable<bool> Shell::assign(const ast::Assignment& a, Io& io, bool local, bool export_it, bool declare_ctx) {
  (void)declare_ctx;
  std::string name = resolve_nameref(a.name);
  if (a.is_array) {
    Var* existing = local ? nullptr : find_var(name);
    if (local) {
      auto it = local_scope().vars.find(name);
      if (it != local_scope().vars.end()) existing = &it->second;
    }
    if (existing && existing->readonly) {
      err(io, name + ": readonly variable");
      co_return false;
    }
    bool assoc = existing && existing->type == Var::Type::Assoc;
    // Expand every element first (expansions may run code that moves variables), then apply
    // them to the variable in place: `a+=(x)` costs the new elements, not a copy of the array.
    // An indexed array's subscripts are evaluated afterwards, one by one as the elements are
    // stored, so that they see the elements stored before them (as bash does).
    struct Item {
      const ast::Word* index = nullptr;  // indexed arrays: the subscript; null for "the next index"
      std::string key;                    // associative arrays
      std::string value;
      bool append = false;
    };
    std::vector<Item> items;
    bool pairs = assoc && !a.elements.empty() &&
                 std::none_of(a.elements.begin(), a.elements.end(), [](const auto& el) { return el.key != nullptr; });
    if (pairs) {
      // declare -A m=(k1 v1 k2 v2 ...)
      for (std::size_t q = 0; q < a.elements.size(); q += 2) {
        Item it;
        it.key = co_await expand_string(a.elements[q].value, io);
        if (q + 1 < a.elements.size()) it.value = co_await expand_string(a.elements[q + 1].value, io);
        items.push_back(std::move(it));
      }
    }
    for (const auto& el : a.elements) {
      if (pairs) break;
      if (assoc) {
        if (!el.key) {
          std::string k = co_await expand_string(el.value, io);
          err(io, name + ": " + k + ": must use subscript when assigning associative array");
          throw ExitSignal{1};
        }
        Item it;
        it.key = co_await expand_string(*el.key, io);
        it.value = co_await expand_string(el.value, io);
        it.append = el.append;
        items.push_back(std::move(it));
        continue;
      }
      if (el.key) {
        Item it;
        it.index = el.key.get();
        it.value = co_await expand_string(el.value, io);
        it.append = el.append;
        items.push_back(std::move(it));
        continue;
      }
      std::vector<ast::Word> one_word;
      one_word.push_back(el.value);
      auto vals = co_await expand_words(one_word, io);
      for (auto& v : vals) items.push_back(Item{nullptr, {}, std::move(v), false});
    }
    Var& v = var_for_write(name, local);
    const bool keep = a.append && (&v == existing || !local);
    if (assoc || v.type == Var::Type::Assoc) {
      if (!keep || v.type != Var::Type::Assoc) v.assoc.clear();
      v.type = Var::Type::Assoc;
      for (auto& it : items) {
        hold_value(kEntryBytes + it.key.size() + it.value.size());
        apply_case(v, it.value);
        if (it.append) v.assoc[it.key] += it.value;
        else v.assoc[it.key] = std::move(it.value);
      }
      v.has_value = true;
      v.value.clear();
      if (export_it) v.exported = true;
      co_return true;
    }
    if (!keep) v.arr.clear();
    else if (v.type == Var::Type::Str && v.has_value) v.arr = {{0, v.value}};
    else if (v.type == Var::Type::Str) v.arr.clear();
    v.type = Var::Type::Indexed;
    v.has_value = true;
    v.value.clear();
    if (export_it) v.exported = true;
    std::int64_t next = v.arr.empty() ? 0 : v.arr.rbegin()->first + 1;
    for (auto& it : items) {
      std::int64_t k = next;
      if (it.index) {
        std::string ks = co_await expand_string(*it.index, io);  // quotes go here, unlike in a[i]=v
        k = co_await arith(ks, io);
      }
      Var& w = var_for_write(name, local);  // looked up again: the subscript may have run code
      if (w.type != Var::Type::Indexed) co_return true;
      if (k < 0 && !w.arr.empty()) k += w.arr.rbegin()->first + 1;
      hold_value(kEntryBytes + it.value.size());
      std::string& slot = w.arr[k];
      apply_case(w, it.value);
      if (w.integer) slot = std::to_string(eval_arith_string(it.value, io) + (it.append ? eval_arith_string(slot, io) : 0));
      else if (it.append) slot += it.value;
      else slot = std::move(it.value);
      next = k + 1;
    }
    co_return true;
  }
  if (a.index && a.index->raw.empty()) {
    err(io, name + "[]: bad array subscript");
    co_return false;
  }
  std::string value = co_await expand_string(a.value, io);
  if (a.index) {
    // Expanding the subscript may run code that moves the variable: look it up again after
    // every expansion instead of keeping a reference across it.
    Var* v = &var_for_write(name, local);
    if (v->readonly) {
      err(io, name + ": readonly variable");
      co_return false;
    }
    if (v->type == Var::Type::Assoc) {
      std::string k = co_await expand_string(*a.index, io);
      hold_value(kEntryBytes + k.size() + value.size());
      v = &var_for_write(name, local);
      apply_case(*v, value);
      if (a.append) v->assoc[k] += value;
      else v->assoc[k] = value;
    } else {
      std::string ks = co_await expand_subscript(*a.index, io);
      std::int64_t k = co_await arith(ks, io);
      v = &var_for_write(name, local);
      if (v->type == Var::Type::Str) {
        v->type = Var::Type::Indexed;
        if (v->has_value) v->arr[0] = v->value;
        v->value.clear();
      }
      if (k < 0) {
        if (v->arr.empty() || k + v->arr.rbegin()->first + 1 < 0) {
          err(io, name + "[" + ks + "]: bad array subscript");
          co_return false;
        }
        k += v->arr.rbegin()->first + 1;
      }
      hold_value(kEntryBytes + value.size());
      if (v->integer) {
        std::int64_t n = eval_arith_string(value, io);
        if (a.append) n += eval_arith_string(v->arr[k], io);
        v->arr[k] = std::to_string(n);
      } else if (a.append) {
        apply_case(*v, value);
        v->arr[k] += value;
      } else {
        apply_case(*v, value);
        v->arr[k] = value;
      }
    }
    v->has_value = true;
    co_return true;
  }
  if (a.append) {
    Var* v = find_var(name);
    if (local) {
      auto it = local_scope().vars.find(name);
      v = it == local_scope().vars.end() ? nullptr : &it->second;
    }
    if (v && v->integer) {
      value = std::to_string(eval_arith_string(v->value.empty() ? "0" : v->value, io) + eval_arith_string(value, io));
    } else if (v && v->type == Var::Type::Indexed) {
      if (v->readonly) {
        err(io, name + ": readonly variable");
        co_return false;
      }
      hold_value(value.size());
      v->arr[0] += value;
      co_return true;
    } else if (v && v->has_value && v->type == Var::Type::Str && !v->readonly && !v->lower && !v->upper) {
      hold_value(value.size());
      v->value += value;  // in place: repeated += stays linear
      if (export_it) v->exported = true;
      if (st.opt.allexport) v->exported = true;
      co_return true;
    } else if (v && v->has_value) {
      value = v->value + value;
    }
  }
  bool ok = set_var(name, std::move(value), &io, local);
  if (ok && export_it) var_for_write(name, local).exported = true;
  co_return ok;
}


}  // namespace kivo::shell
