#!/usr/bin/env python3
"""Proves that the engine's per-frame functions use no floating point and allocate nothing.

Builds the static call graph of a 32-bit ARM (armel) program from `objdump -d` and walks
it from each root function. A root fails the check when it can reach
  - a soft-float helper of libgcc (__aeabi_fadd, __aeabi_d2iz, __aeabi_i2f, __addsf3,
    __floatsidf, __fixdfsi, ...) or a maths-library function (sqrt, expf, ...), or
  - an allocation or release (malloc, calloc, realloc, free, operator new/delete, strdup,
    ...) other than those allowed for that root,
  - or an indirect call or jump through a register, which hides its targets and so makes
    the proof impossible.
On ARMv5TE every float or double operation compiles to a call into one of those helpers,
so an unreachable helper means no floating point on the path.

usage: check_frame_path.py [--objdump PROG] [--stop NAME,...] BINARY ROOT[:ALLOWED,...] ...
  ROOT is a function's name (C, or C++ without its parameter list); the names after the
  colon are allocation functions the root may reach (e.g. zu_get_frame_events:malloc,free).
  --stop names functions the walk does not enter: work done once per event rather than
  per frame (formatting and sending a detection), or functions checked as roots of
  their own with their own allowances.
Two functions of libgcc transfer control through a register to the kernel's helpers
at fixed addresses (ARM Linux's user helpers): __sync_synchronize to the memory
barrier (0xffff0fa0), behind every non-relaxed atomic load and store on ARMv5, and
__aeabi_read_tp to the thread pointer (0xffff0fe0). Neither uses floating point or
allocates; their transfers are not counted as unknown.
Prints the reachable functions' count, the external calls and the allowed allocations for
each root; exits 1 when any root fails, 2 on a usage or input error.
"""
import re
import subprocess
import sys

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
BRANCH = re.compile(r"^(b|bl|blx|bx)(%s)?$" % CONDITIONS)
DIRECT_TARGET = re.compile(r"^[0-9a-f]+ <(.+?)(\+0x[0-9a-f]+)?>$")
FUNCTION_HEADER = re.compile(r"^([0-9a-f]+) <(.+)>:$")
REGISTER = r"(r\d+|sl|fp|ip|sp|lr|pc)"

# libgcc's soft-float helpers: the ARM run-time ABI names and the generic libgcc names.
SOFT_FLOAT = [
    re.compile(r"^__aeabi_[fd]\w+$"),            # __aeabi_fadd, __aeabi_dmul, __aeabi_f2iz, ...
    re.compile(r"^__aeabi_\w+2[fd]$"),           # __aeabi_i2f, __aeabi_ul2d, ...
    re.compile(r"^__\w+[sdtx]f[23]$"),           # __addsf3, __adddf3, __eqsf2, __extendsfdf2
    re.compile(r"^__(float|fix)\w*$"),           # __floatsisf, __fixdfsi, __fixunssfdi, ...
    re.compile(r"^__(pow|neg|abs|mul|div)[sdx]c?[fi]2$"),
]
LIBM = set("""
sqrt sqrtf exp expf exp2 exp2f expm1 log logf log2 log2f log10 log10f log1p pow powf
sin sinf cos cosf tan tanf asin acos atan atan2 atan2f sinh cosh tanh floor floorf ceil
ceilf round roundf lround lroundf llround lrint lrintf llrint rint trunc truncf fabs fabsf
fmod fmodf frexp ldexp modf hypot cbrt fma fmin fmax nearbyint erf erfc tgamma lgamma
strtod strtof atof
""".split())
ALLOCATION = {
    "malloc", "calloc", "realloc", "free", "reallocarray", "posix_memalign", "aligned_alloc",
    "memalign", "valloc", "pvalloc", "strdup", "strndup", "asprintf", "vasprintf",
    # operator new / new[] / delete / delete[] with 32-bit size_t, plain, nothrow, sized
    "_Znwj", "_Znaj", "_ZnwjRKSt9nothrow_t", "_ZnajRKSt9nothrow_t", "_ZdlPv", "_ZdaPv",
    "_ZdlPvj", "_ZdaPvj", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t",
    "operator new(unsigned int)", "operator new[](unsigned int)",
    "operator delete(void*)", "operator delete[](void*)",
    "operator delete(void*, unsigned int)", "operator delete[](void*, unsigned int)",
}


KERNEL_HELPER_CALLERS = {"__sync_synchronize", "__aeabi_read_tp"}


def plain(name):
    """The symbol without its PLT suffix or symbol version."""
    return name.split("@")[0]


def is_soft_float(name):
    n = plain(name)
    return n in LIBM or any(p.match(n) for p in SOFT_FLOAT)


def is_allocation(name):
    return plain(name) in ALLOCATION


def read_functions(objdump, binary):
    """function name -> (set of direct callees, list of indirect-transfer descriptions)."""
    out = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", binary],
                         check=True, capture_output=True, text=True).stdout
    functions = {}
    current = None
    for line in out.splitlines():
        header = FUNCTION_HEADER.match(line)
        if header:
            current = header.group(2)
            functions.setdefault(current, (set(), []))
            continue
        if current is None or not line.startswith(" "):
            continue
        parts = line.split("\t")
        if len(parts) < 2:
            continue
        address = parts[0].strip().rstrip(":")
        mnemonic = parts[1].strip()
        operands = parts[2].split(";")[0].strip() if len(parts) > 2 else ""
        callees, indirect = functions[current]
        branch = BRANCH.match(mnemonic)
        if branch:
            target = DIRECT_TARGET.match(operands)
            if target:
                if target.group(1) != current:
                    callees.add(target.group(1))
            elif re.fullmatch(REGISTER, operands) and operands != "lr":
                indirect.append("%s: %s %s" % (address, mnemonic, operands))
            continue
        # Other writes of pc: returns (pop/ldm into pc, mov pc, lr, ldr pc, [sp], #4) and
        # jump tables (ldr pc, [pc, rN, ...] / add pc, pc, rN) stay inside the function;
        # anything else transfers control through a register.
        base = re.sub("(%s)$" % CONDITIONS, "", mnemonic)
        if base in ("pop", "ldm", "ldmia", "ldmfd"):
            continue
        dest, _, rest = operands.partition(",")
        if base in ("mov", "ldr", "add", "sub") and dest.strip() == "pc":
            rest = rest.strip()
            if base == "mov" and rest == "lr":
                continue
            if base == "ldr" and rest.startswith("[sp]"):
                continue
            if base in ("ldr", "add") and re.search(r"\bpc\b", rest):
                continue
            indirect.append("%s: %s %s" % (address, mnemonic, operands))
    return functions


def find_root(functions, root):
    matches = [f for f in functions if f == root or f.startswith(root + "(")]
    return matches


CLONE = re.compile(r"(\.(constprop|isra|part|cold)(\.\d+)?)+$|( \[clone [^\]]*\])+$")


def is_named(function, names):
    """True when function is one of names (C, or C++ without its parameter list), or
    a copy the compiler made of one (report.constprop.0, f(int) [clone .isra.0])."""
    function = CLONE.sub("", function)
    return any(function == n or function.startswith(n + "(") for n in names)


def walk(functions, start, stops=()):
    """Breadth-first reachability; returns {function: caller} with start -> None.
    Functions named in stops are not entered (nor listed)."""
    parent = {start: None}
    queue = [start]
    while queue:
        f = queue.pop(0)
        for callee in sorted(functions.get(f, (set(), []))[0]):
            if is_named(plain(callee), stops):
                continue
            if callee not in parent:
                parent[callee] = f
                queue.append(callee)
    return parent


def path_to(parent, f):
    chain = []
    while f is not None:
        chain.append(f)
        f = parent[f]
    return " -> ".join(reversed(chain))


def main(argv):
    objdump = "arm-linux-gnueabi-objdump"
    stops = []
    args = argv[1:]
    while len(args) >= 2 and args[0] in ("--objdump", "--stop"):
        if args[0] == "--objdump":
            objdump = args[1]
        else:
            stops += [n for n in args[1].split(",") if n]
        args = args[2:]
    if len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    binary, roots = args[0], args[1:]
    try:
        functions = read_functions(objdump, binary)
    except (OSError, subprocess.CalledProcessError) as e:
        print("check_frame_path: cannot disassemble %s: %s" % (binary, e), file=sys.stderr)
        return 2
    failed = False
    for entry in roots:
        root, _, allowed_text = entry.partition(":")
        allowed = set(a for a in allowed_text.split(",") if a)
        found = find_root(functions, root)
        if len(found) != 1:
            print("FAIL %s: %s in %s" % (root, "not found" if not found else
                                         "ambiguous: " + ", ".join(found), binary))
            failed = True
            continue
        parent = walk(functions, found[0], stops)
        reached = sorted(parent)
        problems = []
        for f in reached:
            if is_soft_float(f):
                problems.append("floating point: " + path_to(parent, f))
            elif is_allocation(f) and plain(f) not in allowed:
                problems.append("allocation: " + path_to(parent, f))
            # A PLT stub jumps to the dynamic symbol it is named after (checked by name).
            known = "@plt" in f or f in KERNEL_HELPER_CALLERS
            for transfer in ([] if known else functions.get(f, (set(), []))[1]):
                problems.append("indirect transfer in %s at %s (targets unknown)" % (f, transfer))
        external = sorted(set(plain(f) for f in reached if "@plt" in f))
        allowed_reached = sorted(set(plain(f) for f in reached if plain(f) in allowed))
        status = "FAIL" if problems else "ok"
        print("%s %s: %d functions reachable; external calls: %s; allowed allocation: %s" % (
            status, root, len(reached), ", ".join(external) or "none",
            ", ".join(allowed_reached) or "none"))
        for p in problems:
            print("    " + p)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
