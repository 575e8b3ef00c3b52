#!/usr/bin/env bash
# Kernel lint: scans kernel bodies for constructs that only a host compiler
# accepts, so that the same code builds for GPUs.
#
# Kernel bodies are the argument lists of parallel_for(...) / single_task(...)
# calls (the command-group lambda passed to submit is not one) and the bodies
# of functor structs whose names end in _kernel. Flagged inside them:
#   throw, new, std::function, printf and iostreams, std:: maths (use sycl::),
#   and a reference capture on the kernel lambda itself.
# Brace depth is tracked after comments and string literals are blanked out.
# A line containing "// lint: allow" is never reported.
#
# Usage: scripts/kernel-lint.sh [DIR|FILE...]
#        (default: src/ hostsycl/tests/ tests/, the *.cpp and *.hpp in them)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if (($# > 0)); then
    targets=("$@")
else
    targets=()
    for dir in src hostsycl/tests tests; do
        [[ -d "$dir" ]] && targets+=("$dir")
    done
fi

files=()
if ((${#targets[@]} > 0)); then
    mapfile -t files < <(find "${targets[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
fi
if ((${#files[@]} == 0)); then
    echo "kernel-lint: 0 files scanned, 0 kernel bodies, 0 problems"
    exit 0
fi

# The scanner is POSIX awk (mawk, Debian's default, runs it).
read -r -d '' scanner <<'AWK' || true
function reset_file() {
    curfile = FILENAME; inblock = 0; mode = 0
}

# Returns s with comments removed and the contents of string and character
# literals replaced by blanks. inblock carries an open /* */ comment over lines.
function strip(s,    out, i, n, c, q) {
    out = ""; n = length(s); i = 1
    while (i <= n) {
        c = substr(s, i, 1)
        if (inblock) {
            if (substr(s, i, 2) == "*/") { inblock = 0; out = out "  "; i += 2 }
            else { out = out " "; i++ }
            continue
        }
        if (substr(s, i, 2) == "//") break
        if (substr(s, i, 2) == "/*") { inblock = 1; out = out "  "; i += 2; continue }
        # A quote after an identifier character is a digit separator (1'000).
        if (c == "\"" || (c == "'" && !(i > 1 && substr(s, i - 1, 1) ~ /[A-Za-z0-9_]/))) {
            q = c; out = out c; i++
            while (i <= n) {
                c = substr(s, i, 1)
                if (c == "\\") { out = out "  "; i += 2; continue }
                if (c == q) break
                out = out " "; i++
            }
            if (i <= n) { out = out q; i++ }
            continue
        }
        out = out c; i++
    }
    return out
}

function report(msg) {
    if (allow) return
    printf "%s:%d: %s (%s at line %d)\n", FILENAME, FNR, msg, what, startline
    problems++
}

# Modes: 0 outside kernels; 1 after parallel_for/single_task, before "(";
# 2 inside the call's parentheses; 3 after "struct NAME_kernel", before "{";
# 4 inside the struct body. Only characters inside braces of modes 2 and 4 are
# kernel code (the range and reduction arguments of a call are host code).
function scan(code,    out, i, n, c, j, word, rest, cap) {
    out = ""; n = length(code); i = 1
    while (i <= n) {
        c = substr(code, i, 1)
        if (mode == 0 || mode == 3) {
            if (c ~ /[A-Za-z_]/ && (i == 1 || substr(code, i - 1, 1) !~ /[A-Za-z0-9_]/)) {
                j = i
                while (j <= n && substr(code, j, 1) ~ /[A-Za-z0-9_]/) j++
                word = substr(code, i, j - i)
                if (mode == 0 && (word == "parallel_for" || word == "single_task")) {
                    mode = 1; angle = 0; what = word; startline = FNR
                } else if (mode == 0 && (word == "struct" || word == "class")) {
                    rest = substr(code, j)
                    if (match(rest, /^[ \t]+[A-Za-z_][A-Za-z0-9_]*/)) {
                        word = substr(rest, RSTART, RLENGTH)
                        sub(/^[ \t]+/, "", word)
                        if (word ~ /_kernel$/) {
                            mode = 3; colon = 0; what = "struct " word; startline = FNR
                            j += RLENGTH
                        }
                    }
                } else if (mode == 3 && !colon && word != "final") {
                    mode = 0      # a declaration that uses the type, not its definition
                }
                out = out " "; i = j
                continue
            }
            if (mode == 3) {
                if (c == "{") { mode = 4; depth = 1; kernels++ }
                else if (c == ":") colon = 1
                else if (c == ";" || (!colon && c !~ /[ \t]/)) mode = 0
            }
            out = out " "; i++
            continue
        }
        if (mode == 1) {
            if (c == "<") angle++
            else if (c == ">") angle--
            else if (angle <= 0 && c == "(") {
                mode = 2; pdepth = 1; depth = 0; last = "("; kernels++
            } else if (angle <= 0 && c !~ /[ \t]/) mode = 0
            out = out " "; i++
            continue
        }
        if (mode == 2) {
            if (c == "(") pdepth++
            else if (c == ")") { if (--pdepth == 0) mode = 0 }
            else if (c == "{") depth++
            else if (c == "}") depth--
            else if (c == ";" && depth <= 0) mode = 0
            else if (c == "[" && pdepth == 1 && depth == 0 && (last == "(" || last == ",")) {
                # The lambda passed as the kernel: its capture list.
                cap = substr(code, i + 1)
                if (index(cap, "]") > 0) {
                    cap = substr(cap, 1, index(cap, "]") - 1)
                    if (cap ~ /(^|,)[ \t]*&/) report("reference capture [" cap "] on the kernel lambda: capture by value")
                }
            }
            if (c !~ /[ \t]/) last = c
            out = out ((depth >= 1) ? c : " ")
            i++
            continue
        }
        # mode 4
        if (c == "{") depth++
        else if (c == "}") { if (--depth == 0) mode = 0 }
        out = out c; i++
    }
    return out
}

function check(body) {
    body = " " body " "
    if (body ~ /[^A-Za-z0-9_]throw[^A-Za-z0-9_]/) report("throw in a kernel body")
    if (body ~ /[^A-Za-z0-9_]new[^A-Za-z0-9_]/) report("new in a kernel body")
    if (body ~ /std::function[^A-Za-z0-9_]/) report("std::function in a kernel body")
    if (body ~ /[^A-Za-z0-9_][a-z]*printf[ \t]*\(/) report("printf in a kernel body")
    if (body ~ /std::(cout|cerr|clog)[^A-Za-z0-9_]/) report("iostream in a kernel body")
    if (body ~ /std::(sqrt|cbrt|pow|floor|ceil|exp|exp2|expm1|log|log2|log10|log1p|sin|cos|tan|asin|acos|atan|atan2|sinh|cosh|tanh|hypot|fabs|fmin|fmax|fmod|fma|round|trunc)[^A-Za-z0-9_]/)
        report("std:: maths in a kernel body: use sycl::")
}

FILENAME != curfile { reset_file() }
{
    allow = index($0, "// lint: allow") > 0
    body = scan(strip($0))
    if (body ~ /[^ \t]/) check(body)
}
END {
    printf "kernel-lint: %d files scanned, %d kernel bodies, %d problems\n", nfiles, kernels, problems
    exit(problems > 0)
}
AWK

awk -v nfiles="${#files[@]}" "$scanner" "${files[@]}"
