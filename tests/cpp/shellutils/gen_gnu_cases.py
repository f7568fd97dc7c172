#!/usr/bin/env python3
"""Writes gnu_cases.inc: the utilities' expected outputs, taken from the real GNU tools.

Each case is a list of steps (argv, stdin); every step runs in a fresh copy of the fixture
tree (FIXTURES) with the GNU tool of the same name, and the case records the concatenated
stdout, stderr and the list of exit statuses. A step whose argv starts with "@sorted" has its
output lines sorted (GNU find lists directories in readdir order). Re-run after changing CASES:
    python3 tests/cpp/shellutils/gen_gnu_cases.py
"""
import os, subprocess, tempfile, shutil, sys

FIXTURES = {
    "a.txt": "hello world\nfoo bar\nHello again\nthe end\n",
    "nums.txt": "10\n2\n33\n-1\n2\n1.5\nabc\n",
    "words.txt": "banana\napple\ncherry\napple\nBanana\n",
    "csv.txt": "name,age,city\nalice,30,paris\nbob,25,rome\ncarol,35,oslo\n",
    "nonl.txt": "first\nno newline",
    "empty.txt": "",
    "tabs.txt": "a\tb\tc\n1\t2\t3\nsingle\n",
    "dup.txt": "a\na\nb\nc\nc\nc\nd\nA\na\n",
    "f1.txt": "apple\nbanana\ncherry\ndate\n",
    "f2.txt": "apple\nblueberry\ncherry\ndate\nfig\n",
    "keys.txt": "b 2 x\na 10 y\nc 1 z\na 2 w\n",
    "lines.txt": "".join(f"line {i}\n" for i in range(1, 16)),
    "d/x.txt": "x\n",
    "d/sub/y.txt": "y\nhello\n",
    "d/sub/deep/z.log": "z\n",
    "d/.hidden": "h\n",
    "code.c": "int main() {\n  return 0;\n}\n// hello\n",
}
SYMLINKS = {"link": "a.txt", "dlink": "d"}

CASES = {
    # cat
    "cat_files": [(["cat", "a.txt", "nonl.txt"], "")],
    "cat_stdin_dash": [(["cat", "-", "empty.txt"], "in\n")],
    "cat_number": [(["cat", "-n", "nonl.txt", "a.txt"], "")],
    "cat_number_nonblank_squeeze": [(["cat", "-bs"], "a\n\n\n\nb\n")],
    "cat_show_ends": [(["cat", "-E", "tabs.txt"], "")],
    "cat_missing": [(["cat", "nope", "a.txt"], "")],
    "cat_directory": [(["cat", "d"], "")],
    "cat_bad_option": [(["cat", "-Z"], "")],
    "cat_symlink": [(["cat", "link"], "")],
    # head / tail
    "head_default": [(["head", "lines.txt"], "")],
    "head_n": [(["head", "-n", "3", "lines.txt"], "")],
    "head_shorthand": [(["head", "-2", "lines.txt"], "")],
    "head_negative": [(["head", "-n", "-12", "lines.txt"], "")],
    "head_bytes": [(["head", "-c", "7", "a.txt"], "")],
    "head_bytes_negative": [(["head", "-c", "-5", "a.txt"], "")],
    "head_multi": [(["head", "-n", "1", "a.txt", "f1.txt"], "")],
    "head_quiet": [(["head", "-q", "-n", "1", "a.txt", "f1.txt"], "")],
    "head_bad_count": [(["head", "-n", "x", "a.txt"], "")],
    "head_missing": [(["head", "nope"], "")],
    "tail_default": [(["tail", "lines.txt"], "")],
    "tail_n": [(["tail", "-n", "2", "lines.txt"], "")],
    "tail_plus": [(["tail", "-n", "+13", "lines.txt"], "")],
    "tail_bytes": [(["tail", "-c", "5", "a.txt"], "")],
    "tail_bytes_plus": [(["tail", "-c", "+30", "a.txt"], "")],
    "tail_nonl": [(["tail", "-n", "1", "nonl.txt"], "")],
    "tail_multi": [(["tail", "-n", "1", "a.txt", "nonl.txt"], "")],
    "tail_stdin": [(["tail", "-n", "2"], "1\n2\n3\n")],
    # wc
    "wc_default": [(["wc", "a.txt"], "")],
    "wc_multi": [(["wc", "a.txt", "nonl.txt", "empty.txt"], "")],
    "wc_lines_multi": [(["wc", "-l", "a.txt", "lines.txt"], "")],
    "wc_single": [(["wc", "-l", "a.txt"], "")],
    "wc_stdin": [(["wc"], "one two\nthree\n")],
    "wc_stdin_l": [(["wc", "-l"], "one two\nthree\n")],
    "wc_stdin_lw": [(["wc", "-lw"], "one two\nthree\n")],
    "wc_chars": [(["wc", "-m", "-c"], "h\u00e9llo w\u00f6rld\n")],
    "wc_words_spaces": [(["wc", "-w"], "  a\tb\n\nc  d  \n")],
    "wc_missing": [(["wc", "nope", "a.txt"], "")],
    "wc_max_line": [(["wc", "-L", "a.txt"], "")],
    "wc_column_widths": [(["wc", "-L", "a.txt", "f1.txt"], ""), (["wc", "-lc"], "one\n"), (["wc", "-l", "-", "a.txt"], "x\n"), (["wc", "-c", "a.txt", "nope"], ""), (["wc", "-lwcL", "lines.txt"], ""), (["wc", "d", "a.txt"], "")],
    "wc_max_line_width": [(["wc", "-L"], "a\tb\n\u00e9t\u00e9\n"), (["wc", "-L"], "ab\rc\n\u65e5\u672c\n"), (["wc", "-L"], "x\x01y\n")],
    # grep
    "grep_basic": [(["grep", "hello", "a.txt"], "")],
    "grep_icase": [(["grep", "-i", "hello", "a.txt"], "")],
    "grep_invert_count": [(["grep", "-vc", "o", "a.txt"], "")],
    "grep_number": [(["grep", "-n", "e", "a.txt"], "")],
    "grep_multi_files": [(["grep", "apple", "f1.txt", "f2.txt", "words.txt"], "")],
    "grep_no_filename": [(["grep", "-h", "apple", "f1.txt", "f2.txt"], "")],
    "grep_list": [(["grep", "-l", "an", "f1.txt", "f2.txt", "words.txt"], "")],
    "grep_list_without": [(["grep", "-L", "fig", "f1.txt", "f2.txt"], "")],
    "grep_count_multi": [(["grep", "-c", "a", "f1.txt", "f2.txt"], "")],
    "grep_only": [(["grep", "-o", "[a-z]*an[a-z]*", "words.txt"], "")],
    "grep_only_number": [(["grep", "-on", "l", "a.txt"], "")],
    "grep_word": [(["grep", "-w", "app", "f1.txt"], ""), (["grep", "-w", "apple", "words.txt"], "")],
    "grep_word_retry": [(["grep", "-wo", "ab"], "abc ab xab ab_ ab\n")],
    "grep_line": [(["grep", "-x", "apple", "words.txt"], "")],
    "grep_extended": [(["grep", "-E", "^(a|c)[a-z]+$", "words.txt"], "")],
    "grep_extended_plus": [(["grep", "-E", "o+ ", "a.txt"], "")],
    "grep_basic_interval": [(["grep", "p\\{2\\}", "words.txt"], "")],
    "grep_basic_group_backref": [(["grep", "\\(an\\)\\1", "words.txt"], "")],
    "grep_basic_literal_plus": [(["grep", "a+b"], "a+b\naab\n")],
    "grep_fixed": [(["grep", "-F", "a.b"], "a.b\naxb\n")],
    "grep_dot": [(["grep", "a.b"], "a.b\naxb\nab\n")],
    "grep_quiet": [(["grep", "-q", "apple", "words.txt"], ""), (["grep", "-q", "zzz", "words.txt"], "")],
    "grep_no_match": [(["grep", "zzz", "words.txt"], "")],
    "grep_missing_file": [(["grep", "apple", "nope", "words.txt"], "")],
    "grep_missing_quiet": [(["grep", "-s", "zzz", "nope"], "")],
    "grep_multiple_e": [(["grep", "-e", "apple", "-e", "fig", "f2.txt"], "")],
    "grep_recursive": [(["@sorted", "grep", "-r", "hello", "d", "a.txt"], "")],
    "grep_recursive_l": [(["@sorted", "grep", "-rl", "y", "d"], "")],
    "grep_recursive_include": [(["grep", "-r", "--include=*.log", "z", "d"], "")],
    "grep_directory": [(["grep", "x", "d"], "")],
    "grep_stdin": [(["grep", "b"], "abc\nxyz\nbcd\n")],
    "grep_stdin_with_name": [(["grep", "-H", "b"], "abc\n")],
    "grep_anchor": [(["grep", "^a", "words.txt"], ""), (["grep", "a$", "words.txt"], "")],
    "grep_bracket": [(["grep", "[[:upper:]]", "words.txt"], ""), (["grep", "[^a-z]", "a.txt"], "")],
    "grep_max_count": [(["grep", "-m", "1", "apple", "words.txt"], "")],
    "grep_empty_pattern": [(["grep", "", "f1.txt"], "")],
    "grep_no_pattern": [(["grep"], "")],
    "grep_bad_option": [(["grep", "-Y", "x"], "")],
    "grep_star_start": [(["grep", "*a"], "*a\nba\n")],
    "grep_missing_nl": [(["grep", "new", "nonl.txt"], "")],
    "grep_context": [(["grep", "-n", "-A1", "-B1", "-e", "5", "-e", "9", "lines.txt"], ""), (["grep", "-C1", "-e", "3", "-e", "5", "lines.txt"], ""), (["grep", "-A2", "line 1", "lines.txt", "f1.txt"], ""), (["grep", "-H", "-B1", "line 7", "lines.txt"], ""), (["grep", "-A", "x", "a", "f1.txt"], "")],
    "grep_context_groups": [(["grep", "-A1", "apple", "f1.txt", "f2.txt"], ""), (["grep", "-B1", "-h", "cherry", "f1.txt", "f2.txt"], ""), (["grep", "-A0", "-e", "line 3", "-e", "line 5", "-e", "line 6", "lines.txt"], ""), (["grep", "-m1", "-A2", "-n", "line", "lines.txt"], ""), (["grep", "-C1", "-c", "line 1", "lines.txt"], "")],
    "grep_leftmost_longest": [(["grep", "-o", "ab\\|abcd"], "xabcdx\n"), (["grep", "-oE", "a|ab|abc"], "abcabc\n"), (["sed", "-E", "s/(a|ab)(c|bcd)(d*)/[\\1,\\2,\\3]/"], "abcd\n")],
    "grep_star_after_question": [(["grep", "-oE", "ab?*c"], "abbc ac\n")],
    "egrep_alias": [(["grep", "-E", "b|c", "f1.txt"], "")],
    # sort
    "sort_default": [(["sort", "words.txt"], "")],
    "sort_reverse": [(["sort", "-r", "words.txt"], "")],
    "sort_unique": [(["sort", "-u", "words.txt"], "")],
    "sort_fold": [(["sort", "-f", "words.txt"], "")],
    "sort_fold_unique": [(["sort", "-fu", "words.txt"], "")],
    "sort_numeric": [(["sort", "-n", "nums.txt"], "")],
    "sort_numeric_reverse": [(["sort", "-nr", "nums.txt"], "")],
    "sort_numeric_unique": [(["sort", "-nu", "nums.txt"], "")],
    "sort_key": [(["sort", "-k2", "keys.txt"], "")],
    "sort_key_numeric": [(["sort", "-k2n", "keys.txt"], ""), (["sort", "-k2,2n", "-k1,1", "keys.txt"], "")],
    "sort_key_reverse": [(["sort", "-k2,2nr", "keys.txt"], "")],
    "sort_key_sep": [(["sort", "-t,", "-k2", "-n", "csv.txt"], "")],
    "sort_key_chars": [(["sort", "-k1.2", "words.txt"], "")],
    "sort_global_reverse_key": [(["sort", "-r", "-k1,1", "keys.txt"], "")],
    "sort_multi_files": [(["sort", "f1.txt", "f2.txt", "nonl.txt"], "")],
    "sort_version": [(["sort", "-V"], "file10\nfile2\nfile1\na1.2.10\na1.2.9\nv1.0.1\nv1.0\nx01\nx1\n"), (["sort", "-t.", "-k2,2V"], "a.v10\nb.v9\nc.v1\n")],
    "sort_human": [(["sort", "-h"], "2K\n1M\n100\n3G\n1.5K\n-1K\n-2M\n0\n"), (["sort", "-hr"], "2K\n1M\n100\n")],
    "sort_stdin": [(["sort"], "b\na\nc\n")],
    "sort_blanks": [(["sort", "-b"], "  b\na\n c\n")],
    "sort_stable": [(["sort", "-s", "-k1,1"], "b 1\na 2\nb 0\na 1\n")],
    "sort_output_file": [(["sort", "-o", "out.txt", "words.txt"], ""), (["cat", "out.txt"], "")],
    "sort_missing": [(["sort", "nope"], "")],
    "sort_check": [(["sort", "-c", "f1.txt"], ""), (["sort", "-c", "words.txt"], "")],
    "sort_bad_key": [(["sort", "-k0", "words.txt"], "")],
    # uniq
    "uniq_default": [(["uniq", "dup.txt"], "")],
    "uniq_count": [(["uniq", "-c", "dup.txt"], "")],
    "uniq_repeated": [(["uniq", "-d", "dup.txt"], "")],
    "uniq_unique": [(["uniq", "-u", "dup.txt"], "")],
    "uniq_icase": [(["uniq", "-i", "-c", "dup.txt"], "")],
    "uniq_skip": [(["uniq", "-f", "1"], "1 a\n2 a\n3 b\n"), (["uniq", "-s", "2"], "xxab\nyyab\nzzac\n")],
    "uniq_extra": [(["uniq", "a", "b", "c"], "")],
    # comm
    "comm_default": [(["comm", "f1.txt", "f2.txt"], "")],
    "comm_suppress": [(["comm", "-12", "f1.txt", "f2.txt"], ""), (["comm", "-3", "f1.txt", "f2.txt"], "")],
    "comm_unsorted": [(["comm", "words.txt", "f1.txt"], ""), (["comm", "--check-order", "words.txt", "f1.txt"], ""), (["comm", "--nocheck-order", "-3", "words.txt", "f1.txt"], ""), (["comm", "words.txt", "words.txt"], "")],
    "comm_delimiter_total": [(["comm", "--output-delimiter=|", "--total", "f1.txt", "f2.txt"], "")],
    # cut
    "cut_fields": [(["cut", "-d,", "-f", "1,3", "csv.txt"], "")],
    "cut_field_range": [(["cut", "-d,", "-f2-", "csv.txt"], "")],
    "cut_tab": [(["cut", "-f2", "tabs.txt"], "")],
    "cut_only_delimited": [(["cut", "-s", "-f2", "tabs.txt"], "")],
    "cut_chars": [(["cut", "-c", "1-3,6", "a.txt"], ""), (["cut", "-c", "-2", "a.txt"], "")],
    "cut_complement": [(["cut", "-d,", "--complement", "-f2", "csv.txt"], "")],
    "cut_output_delimiter": [(["cut", "-d,", "-f1,2", "--output-delimiter=:", "csv.txt"], "")],
    "cut_no_list": [(["cut", "a.txt"], "")],
    "cut_zero": [(["cut", "-f0", "a.txt"], "")],
    # paste
    "paste_default": [(["paste", "f1.txt", "f2.txt"], "")],
    "paste_delim": [(["paste", "-d", ",:", "f1.txt", "f2.txt", "f1.txt"], "")],
    "paste_serial": [(["paste", "-s", "f1.txt"], ""), (["paste", "-sd,", "f2.txt"], "")],
    "paste_stdin": [(["paste", "-", "f1.txt"], "x\ny\n")],
    # tr
    "tr_upper": [(["tr", "a-z", "A-Z"], "hello World\n")],
    "tr_class": [(["tr", "[:lower:]", "[:upper:]"], "abc xyz\n")],
    "tr_delete": [(["tr", "-d", "aeiou"], "education\n")],
    "tr_delete_class": [(["tr", "-d", "[:digit:]"], "a1b22c333\n")],
    "tr_squeeze": [(["tr", "-s", " "], "a   b  c\n")],
    "tr_squeeze_translate": [(["tr", "-s", "a-z", "A-Z"], "aabbccdd\n")],
    "tr_complement_delete": [(["tr", "-cd", "a-z\\n"], "a1-b2 c!\n")],
    "tr_complement_translate": [(["tr", "-c", "a-z", "_"], "ab-cd 12\n")],
    "tr_short_set2": [(["tr", "abc", "x"], "aabbcc\n")],
    "tr_escapes": [(["tr", "\\n", " "], "a\nb\nc\n")],
    "tr_delete_squeeze": [(["tr", "-ds", "a", "b"], "aabbbcc\n")],
    "tr_missing": [(["tr", "a"], "")],
    "tr_no_operand": [(["tr"], "")],
    # nl, rev
    "nl_default": [(["nl"], "a\n\nb\n")],
    "nl_all": [(["nl", "-ba", "nonl.txt"], "")],
    "nl_width_sep": [(["nl", "-w", "3", "-s", ": ", "f1.txt"], "")],
    "nl_start_incr": [(["nl", "-v", "10", "-i", "5", "f1.txt"], "")],
    "nl_width_out_of_range": [(["nl", "-w", "2147483648", "f1.txt"], ""), (["nl", "-w", "99999999999999999999", "f1.txt"], "")],
    "rev_basic": [(["rev", "a.txt", "nonl.txt"], "")],
    "rev_utf8": [(["rev"], "h\u00e9llo\n")],
    # seq
    "seq_last": [(["seq", "5"], "")],
    "seq_first_last": [(["seq", "3", "6"], "")],
    "seq_incr": [(["seq", "1", "3", "10"], ""), (["seq", "10", "-3", "1"], "")],
    "seq_negative": [(["seq", "-2", "2"], "")],
    "seq_float": [(["seq", "0", "0.25", "1"], ""), (["seq", "1.5", "3"], "")],
    "seq_sep": [(["seq", "-s", ",", "4"], "")],
    "seq_width": [(["seq", "-w", "8", "11"], ""), (["seq", "-w", "-3", "1"], "")],
    "seq_format": [(["seq", "-f", "%03g", "3"], "")],
    # a -f format takes exactly one floating conversion; a long precision is printed whole
    "seq_format_checked": [(["seq", "-f", f, "-1", "1"], "") for f in
                           ["%s", "x", "%f%f", "%5", "%lf", "%#x", "%%", "%5.2Lf", "%-8.3fx", "%+ 0-#10.4e",
                            "%08.2f", "%#.3g", "%010a", "%% %g %%"]]
    + [(["seq", "-w", "-f", "%g", "1"], ""), (["seq", "-f", "%s"], ""), (["seq", "-f", "%99999999999f", "1"], ""),
       (["seq", "-f", "%-30010.30000f|", "1", "1"], ""), (["seq", "-f", "%030010.30000e|", "-2", "-2"], "")],
    "seq_empty": [(["seq", "5", "1"], "")],
    "seq_bad": [(["seq", "x"], "")],
    "seq_missing": [(["seq"], "")],
    # sed
    "sed_subst": [(["sed", "s/o/0/", "a.txt"], "")],
    "sed_subst_global": [(["sed", "s/o/0/g", "a.txt"], "")],
    "sed_subst_nth": [(["sed", "s/l/L/2"], "hello all\n")],
    "sed_subst_icase": [(["sed", "s/hello/bye/I", "a.txt"], "")],
    "sed_subst_groups": [(["sed", "s/\\([a-z]*\\) \\([a-z]*\\)/\\2 \\1/", "a.txt"], "")],
    "sed_subst_ere": [(["sed", "-E", "s/([a-z]+) ([a-z]+)/\\2-\\1/", "a.txt"], "")],
    "sed_subst_amp": [(["sed", "s/[0-9][0-9]*/<&>/g"], "a1b22c333\n")],
    "sed_subst_delim": [(["sed", "s|/usr|/opt|"], "/usr/bin\n")],
    "sed_subst_newline": [(["sed", "s/ /\\n/g"], "a b c\n")],
    "sed_subst_case": [(["sed", "s/\\w\\+/\\u&/g"], "hello big world\n"), (["sed", "-E", "s/(.*)/\\U\\1/"], "abc\n")],
    "sed_empty_match": [(["sed", "s/x*/-/g"], "abc\n")],
    "sed_print_quiet": [(["sed", "-n", "2p", "lines.txt"], ""), (["sed", "-n", "$p", "lines.txt"], "")],
    "sed_range": [(["sed", "-n", "3,5p", "lines.txt"], "")],
    "sed_regex_range": [(["sed", "-n", "/line 4/,/line 6/p", "lines.txt"], "")],
    "sed_relative_range": [(["sed", "-n", "/line 9/,+2p", "lines.txt"], "")],
    "sed_step": [(["sed", "-n", "1~4p", "lines.txt"], "")],
    "sed_delete": [(["sed", "2,14d", "lines.txt"], ""), (["sed", "/e/d", "f1.txt"], "")],
    "sed_negate": [(["sed", "-n", "/apple/!p", "words.txt"], "")],
    "sed_quit": [(["sed", "3q", "lines.txt"], ""), (["sed", "2q5", "lines.txt"], "")],
    "sed_Quit": [(["sed", "3Q", "lines.txt"], "")],
    "sed_line_number": [(["sed", "-n", "$=", "lines.txt"], ""), (["sed", "=", "f1.txt"], "")],
    "sed_append_insert_change": [(["sed", "2a\\appended", "f1.txt"], ""), (["sed", "1i inserted", "f1.txt"], ""), (["sed", "3c\\changed", "f1.txt"], "")],
    "sed_change_range": [(["sed", "2,3c\\gone", "f1.txt"], "")],
    "sed_multiple_e": [(["sed", "-e", "s/a/A/", "-e", "s/b/B/", "f1.txt"], "")],
    "sed_semicolons": [(["sed", "s/a/A/;s/e/E/g;3d", "f1.txt"], "")],
    "sed_block": [(["sed", "-n", "/an/{s/a/_/g;p}", "words.txt"], "")],
    "sed_hold": [(["sed", "-n", "1!G;h;$p", "f1.txt"], "")],
    "sed_join_lines": [(["sed", ":a;N;$!ba;s/\\n/,/g", "f1.txt"], "")],
    "sed_next": [(["sed", "n;d", "lines.txt"], "")],
    "sed_N_P_D": [(["sed", "$!N;P;D"], "a\na\nb\n")],
    "sed_y": [(["sed", "y/abc/xyz/"], "aabbcc\n")],
    "sed_missing_newline": [(["sed", "s/line/LINE/", "nonl.txt"], "")],
    "sed_branch_t": [(["sed", ":x;s/aa/a/;tx"], "aaaaab\n")],
    "sed_l": [(["sed", "-n", "l", "tabs.txt"], "")],
    "sed_in_place": [(["sed", "-i", "s/apple/APPLE/", "f1.txt"], ""), (["cat", "f1.txt"], "")],
    "sed_in_place_backup": [(["sed", "-i.bak", "1d", "f1.txt"], ""), (["cat", "f1.txt", "f1.txt.bak"], "")],
    "sed_missing_file": [(["sed", "p", "nope"], "")],
    "sed_unknown_command": [(["sed", "k", "f1.txt"], "")],
    "sed_stdin_multi_files": [(["sed", "-n", "$p", "f1.txt", "nonl.txt"], "")],
    "sed_char_escapes": [(["sed", "s/\\r$//"], "a\r\nb\r\n"), (["sed", "s/\\x41\\o102\\d67/[&]/;s/[\\t]/T/g"], "xABC\ty\tz\n"), (["sed", "s/b/\\x26\\x41\\t/"], "abc\n"), (["sed", "s/[^\\r]/x/g;s/\\cM/-/"], "a\rb\n"), (["sed", "s/a\\x2a/X/;s/\\x/Y/"], "aabx\n"), (["sed", "y/ab/\\x41\\t/"], "abc\n")],
    "sed_multiple_end_range": [(["sed", "-n", "2,~4p", "lines.txt"], ""), (["sed", "-n", "4,~4p", "lines.txt"], ""), (["sed", "-n", "/line 1[0-9]/,~4p", "lines.txt"], ""), (["sed", "3,~0d", "f1.txt"], "")],
    "sed_error_position": [(["sed", "s/a/b/k"], ""), (["sed", "-e", "p", "-e", "s/a/b/gx"], ""), (["sed", "1k;p"], ""), (["sed", "-f", "-", "f1.txt"], "p\ns/a/b/q\n")],
    # diff
    "diff_side_by_side": [(["diff", "-y", "f1.txt", "f2.txt"], ""), (["diff", "-y", "-W", "40", "tabs.txt", "csv.txt"], ""),
                          (["diff", "-y", "--suppress-common-lines", "-W", "50", "f1.txt", "f2.txt"], ""),
                          (["diff", "-yt", "-W", "33", "tabs.txt", "f2.txt"], ""),
                          (["diff", "-y", "--left-column", "-W", "61", "f1.txt", "f2.txt"], ""),
                          (["diff", "-y", "-W", "5", "f1.txt", "f2.txt"], ""), (["diff", "-y", "a.txt", "a.txt"], ""),
                          (["diff", "-u", "-y", "f1.txt", "f2.txt"], ""), (["diff", "-y", "-W", "0", "f1.txt", "f2.txt"], "")],
    "diff_normal": [(["diff", "f1.txt", "f2.txt"], "")],
    "diff_same": [(["diff", "f1.txt", "f1.txt"], "")],
    "diff_unified": [(["diff", "-u", "--label", "A", "--label", "B", "f1.txt", "f2.txt"], "")],
    "diff_unified_context": [(["diff", "-U", "1", "--label", "A", "--label", "B", "lines.txt", "-"], "line 1\nline 2\nline 3\nline 4\nCHANGED\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 15\n")],
    "diff_added_removed": [(["diff", "a.txt", "-"], "hello world\nnew line\nHello again\n")],
    "diff_no_newline": [(["diff", "-u", "--label", "A", "--label", "B", "nonl.txt", "-"], "first\nno newline\n")],
    "diff_empty": [(["diff", "empty.txt", "f1.txt"], ""), (["diff", "-u", "--label", "A", "--label", "B", "f1.txt", "empty.txt"], "")],
    "diff_brief": [(["diff", "-q", "f1.txt", "f2.txt"], "")],
    "diff_ignore_case": [(["diff", "-i", "-"], "")],
    "diff_missing": [(["diff", "f1.txt", "nope"], "")],
    # base64 / digests
    "base64_encode": [(["base64", "a.txt"], ""), (["base64"], "")],
    "base64_wrap": [(["base64", "-w", "10", "lines.txt"], ""), (["base64", "-w0", "f1.txt"], "")],
    "base64_decode": [(["base64", "-d"], "aGVsbG8gd29ybGQK\n"), (["base64", "-d"], "YWI=\n")],
    "base64_decode_bad": [(["base64", "-d"], "a!b\n")],
    "sha256sum_files": [(["sha256sum", "a.txt", "empty.txt", "-"], "stdin\n")],
    "md5sum_files": [(["md5sum", "a.txt", "empty.txt", "lines.txt"], "")],
    "sha256sum_check": [(["sh256", "sha256sum", "a.txt", "f1.txt"], ""), ],
    "md5sum_missing": [(["md5sum", "nope"], "")],
    # basename / dirname
    "basename_cases": [(["basename", "/a/b/c.txt"], ""), (["basename", "/a/b/c.txt", ".txt"], ""), (["basename", "a/b/"], ""), (["basename", "/"], ""), (["basename", "-a", "x/y", "z"], ""), (["basename", "-s", ".c", "a.c", "b.c"], "")],
    "dirname_cases": [(["dirname", "/a/b/c"], ""), (["dirname", "a"], ""), (["dirname", "/a"], ""), (["dirname", "a/b/", "//x//y//"], ""), (["dirname", "/"], "")],
    # files and directories
    "ls_dir": [(["ls", "d"], "")],
    "ls_all": [(["ls", "-a", "d"], ""), (["ls", "-A", "d"], "")],
    "ls_multi": [(["ls", "a.txt", "d", "f1.txt", "d/sub"], "")],
    "ls_recursive": [(["ls", "-R", "d"], "")],
    "ls_directory_itself": [(["ls", "-d", "d", "a.txt"], "")],
    "ls_missing": [(["ls", "nope", "a.txt"], "")],
    "ls_reverse": [(["ls", "-r", "d"], "")],
    "ls_classify": [(["ls", "-F", "d"], "")],
    "ls_symlink_dir": [(["ls", "dlink"], "")],
    "ls_slash_dirs": [(["ls", "-p"], ""), (["ls", "-pa", "d"], ""), (["ls", "-p", "d/sub", "a.txt"], "")],
    "ls_directories_first": [(["ls", "--group-directories-first"], ""),
                             (["ls", "--group-directories-first", "-r", "-p", "d"], "")],
    "ls_color": [(["ls", "--color=never", "-F", "d"], ""), (["ls", "--color=auto", "d"], ""),
                 (["ls", "--color=bogus", "d"], "")],
    "mkdir_basic": [(["mkdir", "n"], ""), (["ls", "-d", "n"], "")],
    "mkdir_exists": [(["mkdir", "d"], ""), (["mkdir", "a.txt"], "")],
    "mkdir_parents": [(["mkdir", "-p", "p/q/r"], ""), (["mkdir", "-p", "p/q", "d"], ""), (["ls", "-R", "p"], "")],
    "mkdir_no_parent": [(["mkdir", "x/y"], "")],
    "mkdir_verbose": [(["mkdir", "-v", "v1"], "")],
    "mkdir_parents_verbose": [(["mkdir", "-pv", "n/o/p", "n/q/"], ""), (["mkdir", "-pv", "d/sub/new", "d"], "")],
    "mkdir_missing_operand": [(["mkdir"], "")],
    "rm_file": [(["rm", "a.txt"], ""), (["ls", "a.txt"], "")],
    "rm_missing": [(["rm", "nope"], ""), (["rm", "-f", "nope"], "")],
    "rm_dir": [(["rm", "d"], ""), (["rm", "-r", "d"], ""), (["ls", "d"], "")],
    "rm_dot": [(["rm", "-rf", "."], "")],
    "rm_no_operand": [(["rm"], ""), (["rm", "-f"], "")],
    "rm_verbose": [(["rm", "-v", "f1.txt"], "")],
    "rmdir_cases": [(["rmdir", "d"], ""), (["rmdir", "a.txt"], ""), (["mkdir", "-p", "e/f"], ""), (["rmdir", "-p", "e/f"], ""), (["ls", "e"], "")],
    "rmdir_missing": [(["rmdir", "nope"], "")],
    "cp_file": [(["cp", "a.txt", "copy.txt"], ""), (["cat", "copy.txt"], "")],
    "cp_into_dir": [(["cp", "a.txt", "f1.txt", "d"], ""), (["ls", "d"], "")],
    "cp_dir_no_r": [(["cp", "d", "e"], "")],
    "cp_recursive": [(["cp", "-r", "d", "e"], ""), (["ls", "-AR", "e"], "")],
    "cp_recursive_into": [(["mkdir", "t"], ""), (["cp", "-r", "d", "t"], ""), (["ls", "-R", "t"], "")],
    "cp_into_itself": [(["cp", "-r", "d", "d/sub"], "")],
    "cp_missing": [(["cp", "nope", "x"], "")],
    "cp_same": [(["cp", "a.txt", "a.txt"], "")],
    "cp_target_not_dir": [(["cp", "a.txt", "f1.txt", "f2.txt"], "")],
    "cp_no_clobber": [(["cp", "-n", "a.txt", "f1.txt"], ""), (["cat", "f1.txt"], "")],
    "cp_missing_dest": [(["cp", "a.txt"], "")],
    "mv_file": [(["mv", "a.txt", "b.txt"], ""), (["cat", "b.txt"], ""), (["ls", "a.txt"], "")],
    "mv_into_dir": [(["mv", "a.txt", "f1.txt", "d"], ""), (["ls", "d"], "")],
    "mv_dir": [(["mv", "d", "e"], ""), (["ls", "e"], "")],
    "mv_missing": [(["mv", "nope", "x"], "")],
    "mv_into_itself": [(["mv", "d", "d/sub"], "")],
    "touch_create": [(["touch", "new.txt"], ""), (["cat", "new.txt"], ""), (["wc", "-c", "new.txt"], "")],
    "touch_existing": [(["touch", "a.txt"], ""), (["cat", "a.txt"], "")],
    "touch_no_create": [(["touch", "-c", "nope"], ""), (["ls", "nope"], "")],
    "touch_no_parent": [(["touch", "x/y"], "")],
    "ln_symlink": [(["ln", "-s", "f1.txt", "l1"], ""), (["cat", "l1"], ""), (["readlink", "l1"], "")],
    "ln_exists": [(["ln", "-s", "f1.txt", "a.txt"], ""), (["ln", "-sf", "f1.txt", "a.txt"], ""), (["cat", "a.txt"], "")],
    "ln_into_dir": [(["ln", "-s", "../a.txt", "d"], ""), (["cat", "d/a.txt"], "")],
    "readlink_cases": [(["readlink", "link"], ""), (["readlink", "a.txt"], ""), (["readlink", "nope"], "")],
    "readlink_f": [(["readlink", "-f", "/nope1/nope2"], ""), (["readlink", "-f", "/"], ""), (["readlink", "-m", "/x/../y/./z"], "")],
    "realpath_cases": [(["realpath", "/d/../a.txt"], ""), (["realpath", "-m", "/x/y/../z"], ""), (["realpath", "-e", "/nope"], ""), (["realpath", "-s", "/a//b/"], "")],
    "chmod_cases": [(["chmod", "755", "a.txt"], ""), (["stat", "-c", "%a %A", "a.txt"], ""), (["chmod", "-x", "a.txt"], ""), (["stat", "-c", "%a", "a.txt"], ""), (["chmod", "u+x,g-r", "a.txt"], ""), (["stat", "-c", "%a", "a.txt"], ""), (["chmod", "a=r", "a.txt"], ""), (["stat", "-c", "%a", "a.txt"], ""), (["chmod", "+w", "a.txt"], ""), (["stat", "-c", "%a", "a.txt"], "")],
    "chmod_recursive": [(["chmod", "-R", "700", "d"], ""), (["stat", "-c", "%n %a", "d", "d/x.txt", "d/sub/y.txt"], "")],
    "chmod_errors": [(["chmod", "755", "nope"], ""), (["chmod", "q", "a.txt"], ""), (["chmod", "755"], "")],
    "stat_format": [(["stat", "-c", "%n %s %F", "a.txt", "empty.txt"], ""), (["stat", "-c", "%n %F %a", "d"], ""), (["stat", "-c", "%N", "link"], "")],
    "stat_missing": [(["stat", "nope"], "")],
    "tee_files": [(["tee", "t1", "t2"], "data\n"), (["cat", "t1", "t2"], "")],
    "tee_append": [(["tee", "-a", "f1.txt"], "more\n"), (["tail", "-n", "2", "f1.txt"], "")],
    "find_all": [(["find", "d"], "@")],
    "find_name": [(["find", "d", "-name", "*.txt"], "@")],
    "find_type": [(["find", "d", "-type", "d"], "@"), (["find", ".", "-type", "l"], "@")],
    "find_maxdepth": [(["find", "d", "-maxdepth", "1"], "@"), (["find", "d", "-mindepth", "2", "-type", "f"], "@")],
    "find_path": [(["find", "d", "-path", "*sub*", "-type", "f"], "@")],
    "find_not_or": [(["find", "d", "-type", "f", "!", "-name", "*.txt"], "@"), (["find", "d", "(", "-name", "x.txt", "-o", "-name", "z.log", ")"], "@")],
    "find_exec": [(["find", "d", "-name", "*.txt", "-exec", "cat", "{}", ";"], "@")],
    "find_exec_plus": [(["find", "d", "-name", "*.txt", "-exec", "wc", "-l", "{}", "+"], "@")],
    "find_empty_delete": [(["find", ".", "-empty"], "@"), (["find", "d", "-name", "*.log", "-delete"], ""), (["find", "d"], "@")],
    "find_missing": [(["find", "nope"], "")],
    "find_errors": [(["find", "d", "-maxdepth"], ""), (["find", "d", "-foo"], ""), (["find", "d", "-type", "q"], "")],
    "find_default_dot": [(["find", "-name", "*.c"], "")],
    "xargs_default": [(["xargs"], "a b\nc\n")],
    # -n/-L against -I: the later option wins, with GNU's warning (a later -n 1 silently)
    "xargs_exclusive_options": [(["xargs", "-n2", "-I{}", "echo", "{}", "x"], "a b c d\n"),
                                (["xargs", "-I{}", "-n2", "echo", "{}", "x"], "a b c d\n"),
                                (["xargs", "-I", "X", "-n1", "echo", "X", "z"], "a b\n"),
                                (["xargs", "-L1", "-I{}", "echo", "{}"], "a b\n"),
                                (["xargs", "-I{}", "-L1", "echo", "{}", "y"], "a b\n")],
    "xargs_missing_command": [(["xargs", "nosuchcmd"], "a\n"), (["xargs", "./a.txt"], "a\n"),
                              (["xargs", "-r", "nosuchcmd"], "")],
    "xargs_n": [(["xargs", "-n", "2", "echo"], "1 2 3 4 5\n")],
    "xargs_quotes": [(["xargs", "printf", "[%s]\\n"], "a \"b c\" 'd e' f\\ g\n")],
    "xargs_replace": [(["xargs", "-I", "{}", "echo", "<{}>"], "x y\n z\n\n")],
    "xargs_null": [(["xargs", "-0", "echo"], "a b\0c\0")],
    "xargs_empty": [(["xargs", "echo", "x"], ""), (["xargs", "-r", "echo", "x"], "")],
    "xargs_status": [(["xargs", "false"], "a\n")],
    "xargs_cat": [(["xargs", "cat"], "f1.txt a.txt\n")],
    # od, tac, expr
    "od_default": [(["od"], "abcdefghijklmnopqrs"), (["od"], "")],
    "od_chars": [(["od", "-c"], "a\tb\n\x01\x7f"), (["od", "-A", "n", "-c"], "abcd\x06")],
    "od_hex": [(["od", "-A", "n", "-t", "x1"], "ab\n"), (["od", "-A", "n", "-t", "c", "-t", "x1"], "ab\n")],
    "od_radix_types": [(["od", "-A", "d", "-t", "x2"], "\x01\x02\x03"), (["od", "-t", "d1"], "abc"), (["od", "-A", "x", "-t", "u1"], "abc"), (["od", "-t", "x4"], "abcde"), (["od", "-b"], "abc"), (["od", "-x"], "abc")],
    "od_duplicates": [(["od", "-c"], "a" * 48 + "b"), (["od", "-v", "-A", "n", "-c"], "a" * 32)],
    "od_file": [(["od", "-c", "f1.txt"], "")],
    "od_bad_radix": [(["od", "-A", "q"], "")],
    "tac_basic": [(["tac", "f1.txt"], ""), (["tac"], "a\nb"), (["tac", "f1.txt", "nonl.txt"], "")],
    "tac_missing": [(["tac", "nope"], "")],
    "expr_arith": [(["expr", "1", "+", "2"], ""), (["expr", "5", "/", "2"], ""), (["expr", "10", "%", "3"], ""), (["expr", "-5", "+", "2"], ""), (["expr", "2", "*", "3", "=", "6"], ""), (["expr", "01", "+", "1"], "")],
    "expr_match": [(["expr", "abc", ":", "a*"], ""), (["expr", "abc", ":", "\\(b\\)"], ""), (["expr", "abc", ":", "b"], ""), (["expr", "abc", ":", "\\(a.\\)"], "")],
    "expr_strings": [(["expr", "length", "abc"], ""), (["expr", "substr", "hello", "2", "3"], ""), (["expr", "index", "hello", "l"], ""), (["expr", "a", "<", "b"], ""), (["expr", "3", ">", "2"], "")],
    "expr_logic": [(["expr", "a", "|", "b"], ""), (["expr", "", "|", "0"], ""), (["expr", "1", "&", "0"], ""), (["expr", "0"], ""), (["expr", ""], ""), (["expr", "1", "=", "01"], "")],
    # awk: gawk is not installed here; these outputs come from mawk and were checked by hand
    # against the POSIX awk definition (only behaviour both define the same way is used).
    "awk_fields": [(["awk", "{print $2, $1}", "a.txt"], ""), (["awk", "{print NF \":\" $NF}", "keys.txt"], "")],
    "awk_sep": [(["awk", "-F,", "{print $3}", "csv.txt"], ""), (["awk", "-F", "\\t", "{print $2}", "tabs.txt"], "")],
    "awk_patterns": [(["awk", "/an/", "words.txt"], ""), (["awk", "$2 > 5", "keys.txt"], ""), (["awk", "NR==2, NR==4 {print NR\": \"$0}", "lines.txt"], "")],
    "awk_begin_end": [(["awk", "BEGIN {print \"start\"} {n++} END {print n, NR}", "f1.txt"], "")],
    "awk_sum": [(["awk", "{s += $2} END {print s, s/NR}", "keys.txt"], "")],
    "awk_arrays": [(["awk", "{c[$1]++} END {for (k in c) print k, c[k]}", "keys.txt"], "@")],
    "awk_printf": [(["awk", "{printf \"%-6s|%5.2f|%03d|%x|%c|%e\\n\", $1, $2, $2, $2*16, $1, $2}", "keys.txt"], "")],
    "awk_strings": [(["awk", "{print length($0), substr($0, 2, 3), index($0, \"o\"), toupper($1)}", "a.txt"], "")],
    "awk_sub_gsub": [(["awk", "{n = gsub(/o/, \"0\"); sub(/l+/, \"[&]\"); print n, $0}", "a.txt"], "")],
    "awk_split_match": [(["awk", "{n = split($0, p, \",\"); print n, p[1], p[n]; if (match($0, /[0-9]+/)) print RSTART, RLENGTH}", "csv.txt"], "")],
    "awk_vars": [(["awk", "-v", "x=5", "BEGIN {print x * 2}"], ""), (["awk", "{print v, $0}", "v=1", "f1.txt", "v=2", "nonl.txt"], "")],
    "awk_control": [(["awk", "BEGIN {for (i = 1; i <= 5; i++) {if (i == 2) continue; if (i == 4) break; print i}; while (j < 3) j++; print j; do k++; while (k < 0); print k}"], "")],
    "awk_functions": [(["awk", "function fact(n) {return n <= 1 ? 1 : n * fact(n - 1)} function fill(a) {a[1] = \"x\"} BEGIN {print fact(6); fill(arr); print arr[1]}"], "")],
    "awk_next_exit": [(["awk", "NR == 2 {next} NR == 4 {exit 3} {print}", "lines.txt"], ""), (["awk", "BEGIN {exit 1} END {print \"end\"}"], "")],
    "awk_assign_fields": [(["awk", "{$2 = \"X\"; print; print NF}", "keys.txt"], ""), (["awk", "BEGIN {OFS=\"-\"} {$1 = $1; print}", "keys.txt"], ""), (["awk", "{NF = 2; print}", "keys.txt"], "")],
    "awk_compare": [(["awk", "{print ($1 < $2), ($2 < 9), (\"10\" < \"9\"), (10 < 9)}"], "10 9\nabc 1\n")],
    "awk_in_delete": [(["awk", "BEGIN {a[1]; a[2]; delete a[1]; print (1 in a), (2 in a), length(a)}"], "")],
    "awk_concat_num": [(["awk", "BEGIN {x = 0.1 + 0.2; print x; print 1/3; print 2^10; print -3 % 2}"], "")],
    "awk_regex_dynamic": [(["awk", "$0 ~ \"^[ab]\" {print}; $1 !~ /e/ {print \"no e:\", $1}", "words.txt"], "")],
    "awk_getline": [(["awk", "NR == 1 {getline; print \"got\", $0} NR == 3 {getline line; print \"line\", line, NR}", "lines.txt"], "")],
    "awk_getline_file": [(["awk", "BEGIN {while ((getline line < \"f1.txt\") > 0) n++; print n; close(\"f1.txt\"); getline line < \"f1.txt\"; print line; print (getline x < \"nope\")}"], ""), (["awk", "NR == 1 {getline other < ARGV[2]; print $0, other}", "a.txt", "f1.txt"], "")],
    "awk_redirect": [(["awk", "{print $1 > \"out.txt\"} END {print \"done\"}", "keys.txt"], ""), (["cat", "out.txt"], "")],
    "awk_uninitialized": [(["awk", "BEGIN {print x + 0, \"[\" x \"]\", length(x)}"], "")],
    "awk_paragraph": [(["awk", "BEGIN {RS = \"\"} {print NR \": \" $1}"], "a b\nc\n\n\nd e\n")],
    "awk_stdin_dash": [(["awk", "{print FILENAME \":\" $0}", "f1.txt"], "")],
    "date_formats": [(["date", "-u", "-d", "@0"], ""), (["date", "-d", "@86400", "+%Y-%m-%d %H:%M:%S"], ""), (["date", "-d", "2024-02-03 04:05:06", "+%a %b %e %j %s %N %%"], ""), (["date", "-I", "-d", "@0"], ""), (["date", "-R", "-d", "@1700000000"], ""), (["date", "-d", "@1.5", "+%s.%N"], ""), (["date", "-Iseconds", "-d", "2024-01-02T03:04:05"], "")],
    "date_errors": [(["date", "-d", "not a date"], ""), (["date", "foo"], "")],
    "date_days_of_month": [(["date", "-d", "2023-02-30"], ""), (["date", "-d", "2023-02-29 10:00", "+%F"], ""), (["date", "-d", "2024-02-29", "+%F"], ""), (["date", "-d", "2023-04-31", "+%F"], ""), (["date", "-d", "1900-02-29", "+%F"], ""), (["date", "-d", "2000-02-29", "+%F"], "")],
    "edge_empty_inputs": [(["sort"], ""), (["uniq"], ""), (["wc"], ""), (["head", "-n", "0", "a.txt"], ""), (["tail", "-n", "0", "a.txt"], ""), (["cut", "-f1"], ""), (["tr", "a", "b"], ""), (["sed", "p"], ""), (["grep", "-c", "x"], ""), (["nl"], ""), (["rev"], ""), (["comm", "empty.txt", "f1.txt"], "")],
    "edge_sort_keys": [(["sort", "-t:", "-k3,3", "-k1,1r"], "a:1\nb:2:z\nc:3:a\nd\n"), (["sort", "-k2,2", "-u"], "x b\ny a\nz b\n"), (["sort", "-n", "-k2"], "a 10\nb 9\nc\nd -1\n")],
    "edge_sed_misc": [(["sed", "-n", "/b/{p;p}"], "a\nb\n"), (["sed", "$d"], "1\n2\n3\n"), (["sed", "0~2d"], "1\n2\n3\n4\n"), (["sed", "2,1p"], "1\n2\n3\n"), (["sed", "/1/,/1/d"], "1\n2\n1\n3\n"), (["sed", "s/a/b/;s//c/"], "aaa\n")],
    "edge_grep_misc": [(["grep", "-c", "^$"], "\n\na\n"), (["grep", "-v", "^$"], "a\n\nb\n"), (["grep", "-x", "-e", "", "-e", "a"], "a\n\nb\n"), (["grep", "-e", "a", "-v", "-c"], "a\nb\nc\n"), (["grep", "-w", "-o", "[a-z]*"], "ab cd,ef\n"), (["grep", "-n", "-i", "HELLO", "a.txt"], "")],
    "edge_cut_paste": [(["cut", "-d:", "-f2,4"], "a:b:c:d:e\na\na:b\n"), (["cut", "-c", "3-"], "abcdef\nab\n"), (["paste", "-d", "\\n", "f1.txt", "nonl.txt"], "")],
    "expr_errors": [(["expr", "1", "/", "0"], ""), (["expr", "x", "+"], ""), (["expr", "a", "+", "1"], "")],
    # everyday idioms that were wrong before
    "cp_missing_parent": [(["cp", "a.txt", "missing-dir/g"], ""), (["ls", "missing-dir"], ""), (["tee", "nodir/t"], "x\n"), (["sort", "-o", "nodir/s", "f1.txt"], "")],
    "grep_dev_null": [(["grep", "x", "/dev/null"], ""), (["grep", "-c", "x", "/dev/null", "a.txt"], "")],
    "paste_stdin_columns": [(["paste", "-", "-"], "1\n2\n3\n4\n5\n"), (["paste", "-d,", "-", "f1.txt", "-"], "a\nb\nc\n"), (["paste", "-s", "-", "-"], "1\n2\n")],
    "sort_zero_terminated": [(["sort", "-z"], "b\nx\0a\0c\0"), (["sort", "-zr", "-k2"], "x 2\0y 1\0z 3\0")],
    "sed_empty_match_after_match": [(["sed", "s/o*/X/g"], "foo\n"), (["sed", "s/o*/X/2"], "foo\n"), (["sed", "s/b*/-/g"], "abc\n"), (["sed", "-E", "s/(ab)*/<&>/g"], "ababc ab\n")],
    "utf8_dot_and_brackets": [(["grep", "-o", "a.b"], "a\u00e9b axb a\u4e2db\n"), (["sed", "s/./X/g"], "\u00e9t\u00e9\n"), (["sed", "s/[^a]/X/g"], "a\u00e9\u20ac\n"), (["grep", "-o", "[\u00e9\u00e8]"], "caf\u00e9 \u00e8re\n"), (["sed", "s/\u00e9*/<&>/"], "\u00e9\u00e9x\n"), (["grep", "-io", "\u00e9cole"], "\u00c9COLE \u00e9cole\n"), (["grep", "-c", "^.$"], "\u00e9\n\u20ac\nab\n")],
    "utf8_classes": [(["grep", "-o", "[[:alpha:]]*"], "x\u00c0y \u0436\u0443\u043a 42\n"), (["grep", "-o", "\\w*"], "\u00e9a b\n"), (["grep", "-o", "[[:upper:]]"], "\u00c0\u00e9B\u0416\n"), (["grep", "-o", "[[:lower:]]"], "\u00c0\u00e9B\u0436\n"), (["sed", "s/\\W/_/g"], "a\u00e9 b\u20ac\n"), (["grep", "-ic", "[[:upper:]]"], "\u00e9\n")],
    "grep_backref_long": [(["grep", "-c", "\\(ab\\)\\1"], "abab\n" + "x" * 20000 + "abab\nabba\n"), (["grep", "-oE", "(a+)b\\1"], "aabaa abaa\n"), (["sed", "-E", "s/^(.*)\\1$/[\\1]/"], "xyzxyz\nxyzxy\n")],
    "grep_perl": [(["grep", "-oP", "\\w+(?= )"], "foo bar baz\n"), (["grep", "-P", "\\d{3}"], "a12\nb123\n"), (["grep", "-cP", "^(?i)FOO$"], "foo\nFoo\nfoox\n"), (["grep", "-xP", "a|ab"], "ab\na\nabc\n"), (["grep", "-wP", "ab"], "ab abc\nabc\n"), (["grep", "-P", "("], "x\n"), (["grep", "-P", "-e", "a", "-e", "b"], "ab\n")],
    "grep_include_exclude": [(["@sorted", "grep", "-r", "--exclude-dir=sub", "hello", "d", "a.txt"], ""), (["grep", "-r", "--exclude-dir=d", "x", "d"], ""), (["grep", "--exclude=*.txt", "hello", "a.txt", "code.c"], ""), (["grep", "--include=*.c", "hello", "a.txt", "code.c"], ""), (["@sorted", "grep", "-rl", "--include=*.txt", "--exclude=x*", "[a-z]", "d"], "")],
    "mktemp_errors": [(["mktemp", "foo"], ""), (["mktemp", "-t", "a/bXXX"], ""), (["mktemp", "-p", "nope"], "")],
    "mktemp_template_errors": [(["mktemp", "-q", "fooXX"], ""), (["mktemp", "XXX/foo"], ""), (["mktemp", "--suffix=/x", "fooXXX"], ""), (["mktemp", "-p", "d", "/abs/XXX"], ""), (["mktemp", "-t", "/abs/XXX"], ""), (["mktemp", "-q", "-p", "nope"], ""), (["mktemp", "-d", "-p", "nope", "x.XXX"], ""), (["mktemp", "a", "b"], "")],
    "find_regex": [(["find", "d", "-regex", ".*\\.txt"], "@"), (["find", "d", "-iregex", ".*/X\\.TXT"], "@"), (["find", "d", "-regextype", "posix-extended", "-regex", "d/(sub|x)(/y)?.*"], "@"), (["find", "d", "-regex", "d/[a-z]+\\.log"], "@"), (["find", "d", "-regextype", "nope"], "")],
    "diff_directories": [(["mkdir", "e"], ""), (["cp", "-r", "d", "e"], ""), (["sed", "-i", "s/x/X/", "e/d/x.txt"], ""), (["rm", "e/d/sub/y.txt"], ""), (["cp", "a.txt", "e/d/new.txt"], ""), (["diff", "d", "e/d"], ""), (["diff", "-r", "d", "e/d"], ""), (["diff", "-rq", "d", "e/d"], ""), (["diff", "-ru", "--label", "A", "--label", "B", "d", "e/d"], "")],
    "ls_by_size": [(["ls", "-S"], ""), (["ls", "-Sr", "d"], "")],
    "nl_number_format": [(["nl", "-n", "ln", "f1.txt"], ""), (["nl", "-n", "rz", "-w", "3", "f1.txt"], ""), (["nl", "-n", "rz", "-v", "-3", "-ba", "nonl.txt"], ""), (["nl", "-n", "xx"], "")],
    "cat_show_all": [(["cat", "-A"], "a\tb\x01\x7f\u00e9\n"), (["cat", "-T", "tabs.txt"], ""), (["cat", "-v"], "\x1b[0m\tx\n"), (["cat", "-et"], "t\tx\n"), (["cat", "-vn"], "\x02\n\n")],
    "realpath_relative": [(["realpath", "-m", "--relative-to=/a/b", "/a/c/d", "/a/b", "/x"], ""), (["realpath", "--relative-to=d", "a.txt", "d/sub"], ""), (["realpath", "-m", "--relative-base=/a", "/a/b", "/c", "/a"], ""), (["realpath", "-m", "--relative-to=/a", "--relative-base=/a/b", "/a/b/c"], ""), (["realpath", "--relative-to=nope", "a.txt"], "")],
    "expr_overflow": [(["expr", "-9223372036854775808", "/", "-1"], ""), (["expr", "-9223372036854775808", "%", "-1"], ""), (["expr", "9223372036854775807", "+", "1"], ""), (["expr", "3037000500", "*", "3037000500"], ""), (["expr", "-7", "/", "2"], ""), (["expr", "-7", "%", "2"], "")],
    "grep_perl_backtracking_limit": [(["grep", "-P", "^(a+)+$"], "a" * 40 + "b\n"), (["grep", "-cP", "^(a+)+$", "-"], "aaa\n" + "a" * 40 + "b\n")],
    "uniq_skip_huge": [(["uniq", "-f", "9223372036854775807"], "a b\nc d\n"), (["uniq", "-s", "9223372036854775807", "-c"], "a\nb\n")],
    # fold, expand, unexpand, fmt, column
    "fold_widths": [(["fold", "-w", "10", "a.txt"], ""), (["fold", "-sw", "8", "a.txt"], ""), (["fold", "-w", "5", "tabs.txt"], ""), (["fold", "-bw", "5", "tabs.txt"], ""), (["fold", "-w", "4", "nonl.txt"], ""), (["fold", "-3"], "abcdefg\n"), (["fold", "-w", "3"], "a\bbcdefgh\r1234\n")],
    "fold_errors": [(["fold", "-w", "0", "a.txt"], ""), (["fold", "-w", "x"], ""), (["fold", "nope", "a.txt"], "")],
    "expand_tabs": [(["expand", "tabs.txt"], ""), (["expand", "-t", "4", "tabs.txt"], ""), (["expand", "-t", "2,5"], "a\tbc\td\te\n"), (["expand", "-i"], "\ta\tb\n  \tc\n"), (["expand", "-3"], "a\tb\n"), (["expand"], "ab\bc\td\n"), (["expand", "-t", "0"], ""), (["expand", "-t", "3,2"], ""), (["expand", "-t", "x"], "")],
    "unexpand_blanks": [(["unexpand"], "        a       b  c\n"), (["unexpand", "-a"], "        a       b  c        d\n"), (["unexpand", "-t", "4"], "    a\n"), (["unexpand", "-a"], "a       b\nabcdefg b\na  \tb\n"), (["unexpand"], "  \t x\n"), (["unexpand", "--first-only", "-t", "4"], "          x   y\n")],
    "fmt_paragraphs": [(["fmt"], "The quick brown fox jumps over the lazy dog. This is a test of the fmt utility, which reflows paragraphs of text so that lines fill up to a goal width.\nShort line.\n\n  Indented paragraph with some words that will need to wrap around because it is quite long indeed, yes.\n  Second line of indented paragraph.\n"), (["fmt", "-w", "40"], "abcd abcd abcd abcd abcd abcd abcd.  Abcd abcd abcd abcd abcd abcd abcd\n"), (["fmt", "-w", "20"], "abcd abcd abcd abcd abcd abcd abcd abcd abcd\n"), (["fmt", "-u", "-w", "20"], "word  word.  Next sentence here.\n"), (["fmt", "-s", "-w", "12"], "one two three four five\nsix\n"), (["fmt", "-w", "x"], "")],
    "column_table": [(["column", "-t"], "a b c\nlonger x y\nz\n"), (["column", "-t", "-s", ","], "a,b,,c\nd,e,f,g\n"), (["column", "-t", "-s", ",", "-o", " | "], "a,b,c\nd,e,f\n"), (["column", "-t"], "x\n\ny\n"), (["column", "-t", "-N", "X,Y"], "a b\n"), (["column", "-t", "-R", "2"], "a bb c\nddd e f\n")],
    "column_fill": [(["column"], "".join("%d\n" % i for i in range(1, 31))), (["column", "-x", "-c", "40"], "".join("%d\n" % i for i in range(1, 31))), (["column", "-c", "30"], "alpha\nbeta\ngamma\ndelta\nepsilon\n"), (["column", "nope"], "")],
    # cmp, du, truncate, split, shuf, join
    "cmp_files": [(["cmp", "f1.txt", "f2.txt"], ""), (["cmp", "a.txt", "a.txt"], ""), (["cmp", "-s", "f1.txt", "f2.txt"], ""), (["cmp", "-l", "f1.txt", "f2.txt"], ""), (["cmp", "-b", "f1.txt", "f2.txt"], ""), (["cmp", "-n", "7", "f1.txt", "f2.txt"], ""), (["cmp", "-i", "6", "f1.txt", "f2.txt"], "")],
    "cmp_ends": [(["cmp", "a.txt", "-"], "hello world\n"), (["cmp", "-", "a.txt"], "hello\n"), (["cmp", "-l", "a.txt", "-"], "hello world\n"), (["cmp", "empty.txt", "a.txt"], ""), (["cmp", "a.txt", "nope"], ""), (["cmp", "-s", "a.txt", "nope"], ""), (["cmp"], "")],
    "cmp_eof_inside_line": [(["cmp", "-", "a.txt"], "hello"), (["cmp", "a.txt", "-"], "hello world\nfoo")],
    "du_tree": [(["@sorted", "du", "d"], ""), (["@sorted", "du", "-a", "d"], ""), (["du", "-s", "d"], ""), (["du", "-sh", "d", "a.txt"], ""), (["@sorted", "du", "-b", "d"], ""), (["du", "-c", "d", "d/x.txt"], ""), (["@sorted", "du", "--max-depth=1", "d"], ""), (["du", "-k", "lines.txt"], ""), (["du", "nope"], ""), (["du", ""], "")],
    "truncate_sizes": [(["truncate", "-s", "5", "a.txt"], ""), (["cat", "a.txt"], ""), (["truncate", "-s", "+3", "a.txt"], ""), (["od", "-c", "a.txt"], ""), (["truncate", "-s", "<4", "f1.txt"], ""), (["cat", "f1.txt"], ""), (["truncate", "-s", "%8", "nonl.txt"], ""), (["wc", "-c", "nonl.txt"], ""), (["truncate", "-s", "1K", "new"], ""), (["wc", "-c", "new"], ""), (["truncate", "-c", "-s", "5", "absent"], ""), (["ls"], "")],
    "truncate_errors": [(["truncate", "a.txt"], ""), (["truncate", "-s", "x", "a.txt"], ""), (["truncate", "-s", "5", "nodir/x"], ""), (["truncate", "-s", "0", "d"], ""), (["truncate", "-s", "5"], "")],
    "split_lines_bytes": [(["split", "-l", "6", "lines.txt"], ""), (["ls", "-1", "-d", "xaa", "xab", "xac"], ""), (["cat", "xac"], ""), (["split", "-b", "10", "-d", "a.txt", "p_"], ""), (["cat", "p_00", "p_03"], ""), (["split", "-n", "3", "f1.txt", "n"], ""), (["wc", "-c", "naa", "nab", "nac"], ""), (["split", "-l", "2", "-a", "3", "--additional-suffix=.txt", "-", "s."], "1\n2\n3\n"), (["cat", "s.aab.txt"], ""), (["split", "-C", "10", "a.txt", "c"], ""), (["cat", "caa"], "")],
    "split_errors": [(["split", "-l", "0", "a.txt"], ""), (["split", "a.txt", "x", "y"], ""), (["split", "-l", "1", "-a", "1", "lines.txt", "q"], ""), (["split", "nope"], "")],
    "shuf_lines": [(["@sorted", "shuf", "a.txt"], ""), (["shuf", "-n", "0", "a.txt"], ""), (["@sorted", "shuf", "-e", "b", "a", "c"], ""), (["@sorted", "shuf", "-i", "3-7"], ""), (["shuf", "-i", "4-4"], ""), (["shuf", "-r", "-n", "3", "-e", "x"], ""), (["shuf", "-i", "5-1"], ""), (["shuf", "-n", "x"], ""), (["shuf", "-e", "a", "-i", "1-2"], ""), (["shuf", "nope"], "")],
    "join_files": [(["join", "f1.txt", "f2.txt"], ""), (["join", "-v1", "f1.txt", "f2.txt"], ""), (["join", "-a2", "f1.txt", "f2.txt"], ""), (["join", "-", "keys.txt"], "a x\nb y\nc z\n"), (["join", "-j", "1", "-o", "1.2,2.2", "-", "keys.txt"], "a x\nb y\n"), (["join", "-t", ",", "-", "csv.txt"], "alice,1\nbob,2\n"), (["join", "-a1", "-a2", "-e", "NONE", "-o", "0,1.2,2.2", "-", "keys.txt"], "a x\nd w\n"), (["join", "-i", "-", "f1.txt"], "APPLE 1\n"), (["join", "--header", "-", "-"], "")],
    "join_unsorted": [(["join", "words.txt", "f1.txt"], ""), (["join", "--nocheck-order", "words.txt", "f1.txt"], ""), (["join", "--check-order", "words.txt", "f1.txt"], ""), (["join", "a.txt"], ""), (["join", "-t", "ab", "a.txt", "f1.txt"], "")],
    "sha1_sha512": [(["sha1sum", "a.txt", "empty.txt"], ""), (["sha512sum", "a.txt"], ""), (["sha1sum", "-"], "x" * 1000), (["sha512sum", "nope"], "")],
    # xxd and patch
    "xxd_dumps": [(["xxd", "a.txt"], ""), (["xxd", "-p", "a.txt"], ""), (["xxd", "-c", "8", "-g", "1", "f1.txt"], ""), (["xxd", "-l", "5", "-s", "6", "a.txt"], ""), (["xxd", "-u", "-g", "4", "nonl.txt"], ""), (["xxd", "-i", "f1.txt"], ""), (["xxd", "-i"], "ab"), (["xxd", "-b", "-l", "3", "a.txt"], ""), (["xxd", "-s", "-4", "a.txt"], ""), (["xxd"], ""), (["xxd", "nope"], "")],
    "xxd_reverse": [(["xxd", "-r", "-p"], "6869\n0a"), (["xxd", "-r"], "00000000: 6865 6c6c 6f0a                           hello.\n"), (["xxd", "-r", "-p", "-", "out.bin"], "414243"), (["cat", "out.bin"], "")],
    "patch_apply": [(["patch", "f1.txt"], "--- f1.txt\n+++ f1.txt\n@@ -1,4 +1,4 @@\n apple\n-banana\n+BANANA\n cherry\n date\n"), (["cat", "f1.txt"], ""), (["patch", "-p1"], "--- a/lines.txt\n+++ b/lines.txt\n@@ -3,5 +3,6 @@\n line 3\n line 4\n-line 5\n+line five\n+line 5b\n line 6\n line 7\n@@ -12,3 +13,3 @@\n line 12\n-line 13\n+line thirteen\n line 14\n"), (["head", "-16", "lines.txt"], "")],
    "patch_offset_fuzz_fail": [(["sed", "-i", "1i extra", "lines.txt"], ""), (["sed", "-i", "1i extra2", "lines.txt"], ""), (["patch", "lines.txt"], "--- lines.txt\n+++ lines.txt\n@@ -3,5 +3,5 @@\n line 3\n line 4\n-line 5\n+line V\n line 6\n line 7\n"), (["sed", "-i", "s/^line 9$/nine/", "lines.txt"], ""), (["patch", "lines.txt"], "--- lines.txt\n+++ lines.txt\n@@ -8,5 +8,5 @@\n line 8\n line 9\n-line 10\n+line X\n line 11\n line 12\n"), (["patch", "lines.txt"], "--- lines.txt\n+++ lines.txt\n@@ -1,3 +1,3 @@\n nothing\n-like\n+this\n here\n"), (["cat", "lines.txt.rej"], ""), (["cat", "lines.txt"], "")],
    "patch_reversed_and_dry_run": [(["patch", "--dry-run", "f1.txt"], "--- f1.txt\n+++ f1.txt\n@@ -2 +2 @@\n-banana\n+kiwi\n"), (["cat", "f1.txt"], ""), (["patch", "f1.txt"], "--- f1.txt\n+++ f1.txt\n@@ -2 +2 @@\n-kiwi\n+banana\n"), (["patch", "-N", "f1.txt"], "--- f1.txt\n+++ f1.txt\n@@ -2 +2 @@\n-kiwi\n+banana\n"), (["patch", "-R", "f1.txt"], "--- f1.txt\n+++ f1.txt\n@@ -2 +2 @@\n-kiwi\n+banana\n"), (["cat", "f1.txt"], "")],
    "patch_create_delete_garbage": [(["patch", "-p1"], "diff --git a/new/n.txt b/new/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new/n.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"), (["cat", "new/n.txt"], ""), (["patch", "-p1"], "--- a/nonl.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-first\n-no newline\n\\ No newline at end of file\n"), (["ls", "nonl.txt"], ""), (["patch"], "junk\n"), (["patch", "-p0"], "--- a/missing.txt\n+++ b/missing.txt\n@@ -1 +1 @@\n-x\n+y\n")],
    "patch_named_file": [(["patch", "a.txt"], "--- f1.txt\n+++ f1.txt\n@@ -1,3 +1,3 @@\n hello world\n-foo bar\n+FOO BAR\n Hello again\n"), (["cat", "a.txt", "f1.txt"], ""), (["patch", "nope.txt"], "--- a.txt\n+++ a.txt\n@@ -1,2 +1,2 @@\n hello world\n-foo bar\n+FOO BAR\n")],
    # find -printf, -newer; grep -Z; xargs -L
    "find_printf": [(["@sorted", "find", "d", "-printf", "%p|%f|%h|%P|%d|%y|%m|%M\n"], ""), (["@sorted", "find", "d", "-type", "f", "-printf", "%s %k %b %-10f|%5d|%05s\n"], ""), (["find", "link", "dlink", "-printf", "%p %y %Y %l\n"], ""), (["find", "a.txt", "-printf", "%%\\t\\\\n\n"], ""), (["find", "a.txt", "-printf", "no newline"], ""), (["find", "a.txt", "-printf", "%z %p\n"], "")],
    "find_newer_missing": [(["find", ".", "-newer", "nope"], ""), (["find", "d", "-newer", ""], "")],
    "grep_null_names": [(["grep", "-lZ", "hello", "a.txt", "code.c", "f1.txt"], ""), (["grep", "-Z", "-c", "apple", "f1.txt", "f2.txt"], ""), (["grep", "-HZ", "end", "a.txt"], ""), (["grep", "-LZ", "apple", "a.txt", "f1.txt"], "")],
    "xargs_lines": [(["xargs", "-L", "2", "echo"], "a b\nc\n\nd e f  \ng\nh\n"), (["xargs", "-L1", "echo", "x"], "1 2\n3\n"), (["xargs", "-L1", "-n", "3", "echo"], "a b\nc\n"), (["xargs", "-n", "2", "-L", "1", "echo"], "a b c\nd\n"), (["xargs", "-L", "0", "echo"], "1\n"), (["xargs", "-0", "-L", "2", "echo"], "a\0b\0c\0")],
    "awk_gsub_empty_after_match": [(["awk", "{gsub(/o*/, \"X\"); print}"], "foo\n"), (["awk", "{n = gsub(/b*/, \"-\"); print n, $0}"], "abc\n")],
}

# Steps whose stdin is "@" have their output lines sorted (directory order differs).
def run_step(argv, stdin, cwd):
    sort_output = False
    if argv[0] == "@sorted":
        argv = argv[1:]
        sort_output = True
    if stdin == "@":
        stdin = ""
        sort_output = True
    if argv[0] == "sh256":  # builds a checksum list then checks it
        p = subprocess.run(["sha256sum"] + argv[2:], cwd=cwd, capture_output=True)
        with open(os.path.join(cwd, "sums"), "wb") as f:
            f.write(p.stdout)
        with open(os.path.join(cwd, "f1.txt"), "a") as f:
            f.write("changed\n")
        argv = ["sha256sum", "-c", "sums"]
    p = subprocess.run(argv, cwd=cwd, input=stdin.encode(), capture_output=True,
                       env={"LANG": "C.UTF-8", "PATH": "/usr/bin:/bin", "TZ": "UTC"})
    out = p.stdout
    if sort_output:
        lines = out.decode().splitlines(keepends=True)
        out = "".join(sorted(lines)).encode()
    return out, p.stderr, p.returncode


def make_tree(root):
    for path, content in FIXTURES.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(content)
        os.chmod(full, 0o644)
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o755)
    for name, target in SYMLINKS.items():
        os.symlink(target, os.path.join(root, name))


def c_string(b):
    out = '"'
    for byte in b:
        c = chr(byte)
        if c == '"': out += '\\"'
        elif c == '\\': out += '\\\\'
        elif c == '\n': out += '\\n'
        elif c == '\t': out += '\\t'
        elif 32 <= byte < 127:
            out += c
        else:
            out += '\\%03o' % byte
    return out + '"'


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = ["// Generated by gen_gnu_cases.py from the GNU tools' output; do not edit.\n"]
    for name, steps in CASES.items():
        tmp = tempfile.mkdtemp()
        try:
            root = os.path.join(tmp, "w")
            os.mkdir(root)
            make_tree(root)
            out = err = b""
            statuses = []
            step_lines = []
            for argv, stdin in steps:
                o, e, s = run_step(list(argv), stdin, root)
                out += o
                err += e
                statuses.append(s)
                step_lines.append("{{%s}, S(%s)}" % (", ".join(c_string(a.encode()) for a in argv),
                                                     c_string(stdin.encode())))
            lines.append('{"%s", {%s},\n  S(%s),\n  S(%s),\n  {%s}},\n' % (
                name, ", ".join(step_lines), c_string(out), c_string(err),
                ", ".join(str(s) for s in statuses)))
        finally:
            shutil.rmtree(tmp)
    with open(os.path.join(here, "gnu_cases.inc"), "w") as f:
        f.writelines(lines)
    fx = ["// Generated by gen_gnu_cases.py; do not edit.\n"]
    for path, content in FIXTURES.items():
        fx.append("{%s, %s, false},\n" % (c_string(path.encode()), c_string(content.encode())))
    for name, target in SYMLINKS.items():
        fx.append("{%s, %s, true},\n" % (c_string(name.encode()), c_string(target.encode())))
    with open(os.path.join(here, "gnu_fixtures.inc"), "w") as f:
        f.writelines(fx)


if __name__ == "__main__":
    main()
