// Variable assignments: scalars, array elements, whole arrays and appends.
#include <algorithm>

#include "shell/shell_state.hpp"

namespace kivo::shell {

// Four forms, chosen in this order: a whole array `x=(...)`, one element `x[i]=v`, a scalar append
// `x+=v`, and a plain scalar `x=v`. The result is false on a readonly target or a bad negative
// subscript. An associative element given without a key throws ExitSignal{1}. With `local`, only
// the innermost scope is searched and written.
asio::awaitable<bool> Shell::assign(const ast::Assignment& a, Io& io, bool local, bool export_it, bool declare_ctx) {
  (void)declare_ctx;
  std::string name = resolve_nameref(a.name);
  if (a.is_array) {
    // A non-local lookup searches every visible scope, while a local one looks only in the
    // innermost scope, so `local x=(...)` never sees an outer readonly x.
    Var* existing = local ? nullptr : find_var(name);
    if (local) {
      auto it = st.scopes.back().vars.find(name);
      if (it != st.scopes.back().vars.end()) existing = &it->second;
    }
    if (existing && existing->readonly) {
      err(io, name + ": readonly variable");
      co_return false;
    }
    bool assoc = existing && existing->type == Var::Type::Assoc;
    std::map<std::int64_t, std::string> arr;
    std::map<std::string, std::string> amap;
    // Append starts from the current contents: an indexed array is copied, an associative array
    // too, and a scalar becomes element 0. Example: x=hi; x+=(a b) gives {0:hi, 1:a, 2:b}, because
    // next starts at 1.
    if (a.append && existing) {
      if (existing->type == Var::Type::Indexed) arr = existing->arr;
      else if (existing->type == Var::Type::Assoc) amap = existing->assoc;
      else if (existing->has_value) arr[0] = existing->value;
    }
    std::int64_t next = arr.empty() ? 0 : arr.rbegin()->first + 1;
    // Only for an associative target whose elements all lack keys, taken as alternating key and
    // value words. Example: m=(k1 v1 k2) gives {k1:v1, k2:""}, since a trailing key with no value
    // gets an empty one.
    bool pairs = assoc && !a.elements.empty() &&
                 std::none_of(a.elements.begin(), a.elements.end(), [](const auto& el) { return el.key != nullptr; });
    if (pairs) {
      // declare -A m=(k1 v1 k2 v2 ...)
      for (std::size_t q = 0; q < a.elements.size(); q += 2) {
        std::string k = co_await expand_string(a.elements[q].value, io);
        std::string v;
        if (q + 1 < a.elements.size()) v = co_await expand_string(a.elements[q + 1].value, io);
        amap[k] = v;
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
        std::string k = co_await expand_string(*el.key, io);
        std::string v = co_await expand_string(el.value, io);
        if (el.append) amap[k] += v;
        else amap[k] = v;
        continue;
      }
      // A keyed element's subscript is evaluated arithmetically. A negative key counts back from
      // one past the highest index: with indices {0,1,2}, [-1] names 2. Into an empty array the
      // negative key is kept as it is.
      if (el.key) {
        std::string ks = co_await expand_string(*el.key, io);
        std::int64_t k = eval_arith_string(ks, io);
        if (k < 0 && !arr.empty()) k += arr.rbegin()->first + 1;
        std::string v = co_await expand_string(el.value, io);
        if (el.append) arr[k] += v;
        else arr[k] = v;
        // Unkeyed elements continue after the last explicit key: (a [5]=b c) gives {0:a, 5:b,
        // 6:c}.
        next = k + 1;
        continue;
      }
      std::vector<ast::Word> one_word;
      one_word.push_back(el.value);
      // An unkeyed element goes through full word expansion, so one element can add several
      // entries or none.
      auto vals = co_await expand_words(one_word, io);
      for (auto& v : vals) arr[next++] = std::move(v);
    }
    // Looked up again only after every expansion is done, since expansions can run code that
    // changes the variable table.
    Var& v = var_for_write(name, local);
    v.has_value = true;
    // The array stays associative if either the looked-up or the written variable was associative.
    // For an integer variable, each element is evaluated arithmetically and stored as its decimal
    // result.
    if (assoc || v.type == Var::Type::Assoc) {
      v.type = Var::Type::Assoc;
      v.assoc = std::move(amap);
    } else {
      v.type = Var::Type::Indexed;
      v.arr = std::move(arr);
      if (v.integer)
        for (auto& [k, x] : v.arr) x = std::to_string(eval_arith_string(x, io));
    }
    // Array variables keep their contents in arr or assoc, so any old scalar text is dropped.
    v.value.clear();
    if (export_it) v.exported = true;
    co_return true;
  }
  // The value is expanded before the subscript, matching the order of evaluation in x[i]=v.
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
      v = &var_for_write(name, local);
      if (a.append) v->assoc[k] += value;
      else v->assoc[k] = value;
    } else {
      std::string ks = co_await expand_string(*a.index, io);
      std::int64_t k = eval_arith_string(ks, io);
      v = &var_for_write(name, local);
      // Assigning an element to a scalar turns it into an indexed array that keeps its old value
      // at index 0.
      if (v->type == Var::Type::Str) {
        v->type = Var::Type::Indexed;
        if (v->has_value) v->arr[0] = v->value;
        v->value.clear();
      }
      // With indices {0,1,2}, k=-1 becomes 2, while k=-4 gives -4+3 = -1, which is still negative
      // and reported as a bad array subscript.
      if (k < 0) {
        if (v->arr.empty() || k + v->arr.rbegin()->first + 1 < 0) {
          err(io, name + "[" + ks + "]: bad array subscript");
          co_return false;
        }
        k += v->arr.rbegin()->first + 1;
      }
      // For an integer array, the value and, on append, the current element are evaluated and
      // summed: element "3" with += "4" stores "7".
      if (v->integer) {
        std::int64_t n = eval_arith_string(value, io);
        if (a.append) n += eval_arith_string(v->arr[k], io);
        v->arr[k] = std::to_string(n);
      } else if (a.append) {
        v->arr[k] += value;
      } else {
        v->arr[k] = value;
      }
    }
    v->has_value = true;
    co_return true;
  }
  // Scalar append chooses among four paths: integer sum, element 0 of an array, in-place
  // concatenation, or concatenation passed to set_var.
  if (a.append) {
    Var* v = find_var(name);
    if (local) {
      auto it = st.scopes.back().vars.find(name);
      v = it == st.scopes.back().vars.end() ? nullptr : &it->second;
    }
    if (v && v->integer) {
      // An empty current value counts as 0, so with x declared -i and empty, x+=5 stores "5"; the
      // sum then goes through set_var.
      value = std::to_string(eval_arith_string(v->value.empty() ? "0" : v->value, io) + eval_arith_string(value, io));
    } else if (v && v->type == Var::Type::Indexed) {
      if (v->readonly) {
        err(io, name + ": readonly variable");
        co_return false;
      }
      // An indexed array without a subscript appends to element 0, as in arr+=text.
      v->arr[0] += value;
      co_return true;
    } else if (v && v->has_value && v->type == Var::Type::Str && !v->readonly && !v->lower && !v->upper) {
      v->value += value;  // in place: repeated += stays linear
      if (export_it) v->exported = true;
      // set_var is skipped on this path, so allexport is applied to the variable here.
      if (st.opt.allexport) v->exported = true;
      co_return true;
    } else if (v && v->has_value) {
      value = v->value + value;
    }
  }
  bool ok = set_var(name, value, &io, local);
  // The export flag is set only after set_var succeeds, on the variable in the same scope that was
  // written.
  if (ok && export_it) var_for_write(name, local).exported = true;
  co_return ok;
}


}  // namespace kivo::shell
