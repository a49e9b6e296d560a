#!/usr/bin/python3
"""Checks that the engine's files call each other in one direction only.

The engine class is defined over common/CTrafficProcessor*.cpp, one concern a file. Each file has a
rank (RANKS below, the order that README.md states); a file may use the members defined in itself
and in the files after it, never those of an earlier file. The one exception is the pair of the
relay link and the backend exchanges (EXCHANGE): the link starts exchanges, and an exchange's
answer re-opens the link.

The calls come from the compiler: every engine file is parsed by libclang with the flags of the
build's compile_commands.json, and every call of a member of CTrafficProcessor (or of one of its
nested types) and every member pointer taken of one counts, whatever the object expression: this,
a reference, a pointer or a shared pointer. A member defined inline in a header belongs to no file:
a file that uses it uses whatever that member uses. Templates count by their definition (calls on
a dependent object count for every member of that name).

A lambda handed to the event loop (an argument of a call into namespace TaskProcessor, directly or
through the variable that holds it) is a completion: the loop runs it, not the function that
registers it, so its calls are made from the top and are not counted against its file.

usage: check-engine-calls.py [--build BUILD_DIR] [SOURCE_DIR]
       check-engine-calls.py --self-test [--build BUILD_DIR] [SOURCE_DIR]
Needs Debian's python3-clang-14 (run it with /usr/bin/python3) and a build configured with
CMAKE_EXPORT_COMPILE_COMMANDS=ON.
"""
import argparse
import json
import multiprocessing
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

PREFIX = 'CTrafficProcessor'
LIBCLANG = '/usr/lib/llvm-14/lib/libclang-14.so.1'
CLANG = '/usr/lib/llvm-14/bin/clang++'

# The engine's files, first to last; a file may use only itself and the files after it.
RANKS = [
    'Lifecycle',        # the engine's start and stop, and its timers
    'RelayLink',        # intake: the relay link
    'SocketEvents',     # intake: completions of session sockets
    'Backend',          # the backend exchanges, started by the relay link
    'NameClaim',
    'Router',           # the device's reader and the router
    'TcpNat',
    'UdpNat',
    'Exit',             # the exit's refusals
    'DnsInterception',
    'Proxy',
    'DnsClient',
    'Peers',
    'Expiry',
    'Sessions',         # the session registry and its closes
    'DnsCache',
    'Routes',
    'Rules',
    'Capture',
    'Core',             # CTrafficProcessor.cpp: construction, options, record basics
    'Delivery',         # the device, the WireGuard engine, the relay output
    'Status',           # the loop and lock accessors that delivery uses
]
# The one call to an earlier file: an exchange's answer re-opens the relay link (and claims the
# name), while the link starts the exchanges.
EXCHANGE = {('Backend', 'RelayLink')}


def rank_of(concern):
    return RANKS.index(concern) if concern in RANKS else None


def concern_of(path):
    base = os.path.basename(path)
    if not (base.startswith(PREFIX) and base.endswith('.cpp')):
        return None
    return base[len(PREFIX):-4] or 'Core'


# ---- one translation unit -------------------------------------------------------------------

def _cindex():
    import clang.cindex as cindex
    if not cindex.Config.loaded:
        cindex.Config.set_library_file(LIBCLANG)
    return cindex


def _in_engine_class(cursor, cindex):
    parent = cursor.semantic_parent
    while parent is not None and parent.kind != cindex.CursorKind.TRANSLATION_UNIT:
        if parent.kind in (cindex.CursorKind.CLASS_DECL, cindex.CursorKind.STRUCT_DECL,
                           cindex.CursorKind.CLASS_TEMPLATE) and parent.spelling == PREFIX:
            return True
        parent = parent.semantic_parent
    return False


def _in_loop_namespace(cursor, cindex):
    parent = cursor.semantic_parent
    while parent is not None and parent.kind != cindex.CursorKind.TRANSLATION_UNIT:
        if parent.kind == cindex.CursorKind.NAMESPACE and parent.spelling == 'TaskProcessor':
            return True
        parent = parent.semantic_parent
    return False


def _qualified(cursor, cindex):
    names = []
    while cursor is not None and cursor.kind != cindex.CursorKind.TRANSLATION_UNIT:
        names.append(cursor.spelling)
        cursor = cursor.semantic_parent
    return '::'.join(reversed(names))


FUNCTION_KINDS = ('CXX_METHOD', 'CONSTRUCTOR', 'DESTRUCTOR', 'FUNCTION_TEMPLATE',
                  'CONVERSION_FUNCTION', 'FUNCTION_DECL')


def parse_unit(job):
    """What one engine file defines and uses: plain data, so that units parse in parallel."""
    path, flags, headers = job
    cindex = _cindex()
    kinds = tuple(getattr(cindex.CursorKind, k) for k in FUNCTION_KINDS)
    unit = cindex.Index.create().parse(path, args=flags)
    # clang 14 has no std::source_location of the GNU library the build uses: the loop's
    # socket declares default arguments with it, which name no engine member.
    errors = [str(d) for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Error and
              'source_location' not in d.spelling]
    lib = cindex.conf.lib
    main = os.path.realpath(path)
    headers = {os.path.realpath(h) for h in headers}
    defined = {}     # usr -> (name, file)
    uses = []        # (file, function, usr-or-name, line)
    by_name = []     # unresolved uses: (file, function, name, line)

    def member_usrs(ref):
        if ref is None or ref.kind not in kinds or not _in_engine_class(ref, cindex):
            return []
        usrs = [ref.get_usr()]
        template = lib.clang_getSpecializedCursorTemplate(ref)
        if template is not None and not template.kind.is_invalid():
            usrs.append(template.get_usr())
        return usrs

    def lambda_vars(node, found):
        for child in node.get_children():
            if child.kind == cindex.CursorKind.VAR_DECL and any(
                    c.kind == cindex.CursorKind.LAMBDA_EXPR for c in child.walk_preorder()):
                found.add(child.get_usr())
            lambda_vars(child, found)

    def completions(node, held, found):
        """Lambdas handed to the event loop, by the offset where they start."""
        for child in node.walk_preorder():
            if child.kind != cindex.CursorKind.CALL_EXPR:
                continue
            callee = child.referenced
            if callee is None or not _in_loop_namespace(callee, cindex):
                continue
            for argument in child.get_arguments():
                for part in argument.walk_preorder():
                    if part.kind == cindex.CursorKind.LAMBDA_EXPR:
                        found.add(part.extent.start.offset)
                    elif (part.kind == cindex.CursorKind.DECL_REF_EXPR and part.referenced
                          is not None and part.referenced.get_usr() in held):
                        found.add(('var', part.referenced.get_usr()))

    def visit(node, where, function, skip, held):
        for child in node.get_children():
            kind = child.kind
            if kind == cindex.CursorKind.LAMBDA_EXPR and child.extent.start.offset in skip:
                continue
            if (kind == cindex.CursorKind.VAR_DECL and ('var', child.get_usr()) in skip and
                    child.get_usr() in held):
                continue
            if kind in (cindex.CursorKind.CALL_EXPR, cindex.CursorKind.MEMBER_REF_EXPR,
                        cindex.CursorKind.DECL_REF_EXPR, cindex.CursorKind.OVERLOADED_DECL_REF):
                line = child.location.line
                if kind == cindex.CursorKind.OVERLOADED_DECL_REF:
                    count = lib.clang_getNumOverloadedDecls(child)
                    refs = [lib.clang_getOverloadedDecl(child, i) for i in range(count)]
                    usrs = [u for r in refs for u in member_usrs(r)]
                    if usrs or count == 0:
                        uses.extend((where, function, u, line) for u in usrs)
                    if count == 0:
                        by_name.append((where, function, child.spelling, line))
                else:
                    ref = child.referenced
                    usrs = member_usrs(ref)
                    uses.extend((where, function, u, line) for u in usrs)
                    if (ref is None and kind == cindex.CursorKind.MEMBER_REF_EXPR and
                            child.spelling):
                        by_name.append((where, function, child.spelling, line))
            visit(child, where, function, skip, held)

    def definition(cursor, where):
        name = _qualified(cursor, cindex)
        if _in_engine_class(cursor, cindex):
            defined.setdefault(cursor.get_usr(), (name, where))
        held, skip = set(), set()
        lambda_vars(cursor, held)
        completions(cursor, held, skip)
        visit(cursor, where, name, skip, held)

    def top(node):
        for cursor in node.get_children():
            location = cursor.location.file
            if location is None:
                continue
            file = os.path.realpath(location.name)
            if file != main and file not in headers:
                continue
            if cursor.kind in (cindex.CursorKind.NAMESPACE, cindex.CursorKind.CLASS_DECL,
                               cindex.CursorKind.STRUCT_DECL, cindex.CursorKind.CLASS_TEMPLATE,
                               cindex.CursorKind.UNEXPOSED_DECL):
                top(cursor)
            elif cursor.kind in kinds and cursor.is_definition():
                definition(cursor, file)
            elif cursor.kind == cindex.CursorKind.VAR_DECL and file == main:
                definition(cursor, file)

    top(unit.cursor)
    return {'path': main, 'errors': errors, 'defined': defined, 'uses': uses, 'by_name': by_name}


# ---- the whole engine -----------------------------------------------------------------------

def engine_units(root, build):
    with open(os.path.join(build, 'compile_commands.json')) as handle:
        commands = json.load(handle)
    units = {}
    for entry in commands:
        path = os.path.realpath(os.path.join(entry['directory'], entry['file']))
        if os.path.dirname(path) != os.path.realpath(os.path.join(root, 'common')):
            continue
        if concern_of(path) is None:
            continue
        words = entry.get('arguments') or shlex.split(entry['command'])
        flags, skip = [], False
        for word in words[1:]:
            if skip:
                skip = False
            elif word in ('-o', '-c'):
                skip = word == '-o'
            elif os.path.realpath(os.path.join(entry['directory'], word)) == path:
                continue
            elif not word.startswith('-Werror'):
                flags.append(word)
        # Paths in the flags are relative to the command's folder.
        flags = ['-working-directory=' + entry['directory']] + flags
        units[path] = flags
    return units


def precompile(units, folder):
    """Flags that make every unit read the headers it includes, but the engine's own, from one
    precompiled header: the files then cost little more than themselves. None when the units do
    not share their flags or clang cannot make it (each file then reads all its headers)."""
    flags = next(iter(units.values()))
    if any(other != flags for other in units.values()) or not os.path.exists(CLANG):
        return None
    includes = []
    for path in sorted(units):
        with open(path) as handle:
            for line in handle:
                found = re.match(r'\s*#\s*include\s*([<"]([^>"]+)[>"])', line)
                if found and not os.path.basename(found.group(2)).startswith(PREFIX) and \
                        found.group(1) not in includes:
                    includes.append(found.group(1))
    prelude = os.path.join(folder, 'prelude.h')
    with open(prelude, 'w') as handle:
        handle.write(''.join('#include %s\n' % name for name in includes))
    # The errors allowed are clang 14's missing std::source_location (see parse_unit).
    allow = ['-Xclang', '-fallow-pch-with-compiler-errors']
    made = subprocess.run([CLANG] + flags + allow + ['-x', 'c++-header', prelude, '-o',
                                                     prelude + '.pch'],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if made.returncode != 0 and not os.path.exists(prelude + '.pch'):
        return None
    return allow + ['-include-pch', prelude + '.pch']


def parse_all(units, common):
    """What each of the units {path: flags} defines and uses; the engine's headers are in the
    folder common."""
    headers = [os.path.join(common, name) for name in os.listdir(common)
               if name.startswith(PREFIX) and name.endswith('.h')]
    with tempfile.TemporaryDirectory() as folder:
        extra = precompile(units, folder) or []
        jobs = [(path, flags + extra, headers) for path, flags in sorted(units.items())]
        return _parse_jobs(jobs)


def _parse_jobs(jobs):
    if len(jobs) == 1:
        return [parse_unit(jobs[0])]
    with multiprocessing.Pool(min(len(jobs), os.cpu_count() or 1)) as pool:
        return pool.map(parse_unit, jobs)


def call_graph(results):
    """Concerns, edges between them {(from, to): {text, ...}} and what the compiler could not
    read."""
    problems = [r['path'] + ': ' + e for r in results for e in r['errors']]
    defined, uses, by_name = {}, [], []
    for result in results:
        for usr, value in result['defined'].items():
            defined.setdefault(usr, value)
        uses += result['uses']
        by_name += result['by_name']
    names = {}
    for usr, (name, _) in defined.items():
        names.setdefault(name.rsplit('::', 1)[-1], set()).add(usr)
    calls = {}  # usr of the user or file -> set of (usr, line)
    for where, function, usr, line in uses + [
            (w, f, u, l) for w, f, n, l in by_name for u in names.get(n, ())]:
        calls.setdefault((where, function), set()).add((usr, line))

    # What a header member uses, followed through other header members.
    header_members = {usr: name for usr, (name, file) in defined.items()
                      if concern_of(file) is None}
    own = {}
    for (where, function), used in calls.items():
        if concern_of(where) is None:
            usr = next((u for u, n in header_members.items() if n == function), None)
            if usr:
                own.setdefault(usr, set()).update(u for u, _ in used)

    def reached(usr, seen):
        if usr in seen:
            return
        seen.add(usr)
        for other in own.get(usr, ()):
            if other in header_members:
                reached(other, seen)

    edges = {}
    for (where, function), used in calls.items():
        source = concern_of(where)
        if source is None:
            continue
        for usr, line in used:
            targets = {usr}
            if usr in header_members:
                seen = set()
                reached(usr, seen)
                targets = {u for h in seen for u in own.get(h, ())} | seen
            for target in targets:
                if target not in defined:
                    continue
                name, file = defined[target]
                concern = concern_of(file)
                if concern is None or concern == source:
                    continue
                via = '' if target == usr else ' (through %s)' % defined[usr][0]
                edges.setdefault((source, concern), set()).add(
                    '%s:%d %s -> %s%s' % (os.path.basename(where), line, function, name, via))
    concerns = {concern_of(r['path']) for r in results}
    return concerns, edges, problems


def violations(concerns, edges):
    failures = []
    for concern in sorted(concerns):
        if rank_of(concern) is None:
            failures.append('%s%s.cpp has no rank: give it one in RANKS and README.md' %
                            (PREFIX, concern))
    for (source, target), texts in sorted(edges.items()):
        low, high = rank_of(source), rank_of(target)
        if low is None or high is None or high >= low or (source, target) in EXCHANGE:
            continue
        failures.append('%s calls the earlier %s:\n    %s' %
                        (source, target, '\n    '.join(sorted(texts))))
    return failures


def check(results, quiet=False):
    concerns, edges, problems = call_graph(results)
    failures = ['the compiler could not read: ' + p for p in problems] + violations(concerns, edges)
    if not quiet:
        for failure in failures:
            print('check-engine-calls: ' + failure, file=sys.stderr)
    return not failures, edges


# ---- self-test ------------------------------------------------------------------------------

# Planted calls against the direction, each in a unit compiled with the engine's own flags.
PLANTS = {
    # Delivery reaches the expiry through a reference, as a helper handed the engine would.
    'DeliveryThroughReference': (
        'Delivery', 'Expiry',
        '#include "CTrafficProcessor.h"\n'
        'void CTrafficProcessor::plantedDelivery() {\n'
        '    auto sweep = [](CTrafficProcessor& owner) { owner.cleanupSessions(false); };\n'
        '    sweep(*this);\n'
        '}\n'),
    # The TCP NAT hands a packet back to the router through a shared pointer.
    'TcpNatToRouter': (
        'TcpNat', 'Router',
        '#include "CTrafficProcessor.h"\n'
        'void CTrafficProcessor::plantedTcpNat() {\n'
        '    auto self = shared_from_this();\n'
        '    packetSessionInformation source{packetSessionSpecial{}};\n'
        '    self->processVpnXSocketData(std::move(source), "planted", nullptr, 0, 0);\n'
        '}\n'),
    # Delivery reaches the expiry through an inline function of the engine's header.
    'DeliveryThroughHeaderInline': (
        'Delivery', 'Expiry',
        '#include "CTrafficProcessor.h"\n'
        'void CTrafficProcessor::plantedHeaderUser() { plantedInline(); }\n'),
}
# A completion that the TCP NAT hands to the event loop runs from the top: it may call the router.
COMPLETION = (
    'TcpNat',
    '#include "CTrafficProcessor.h"\n'
    '#include "TaskManagment/TaskProcessorSocketLin.h"\n'
    'void CTrafficProcessor::plantedCompletion() {\n'
    '    SocketPtr socket =\n'
    '        TaskProcessor::CSocket::Create(taskProcessor(), AF_INET, SOCK_DGRAM, 0);\n'
    '    auto done = [this](const TaskProcessor::CSocketEvent&) {\n'
    '        packetSessionInformation source{packetSessionSpecial{}};\n'
    '        processVpnXSocketData(std::move(source), "planted", nullptr, 0, 0);\n'
    '    };\n'
    '    socket->ReceiveFrom(16, done);\n'
    '}\n')
PLANTED_DECLARATIONS = ('    void plantedDelivery();\n    void plantedTcpNat();\n'
                        '    void plantedHeaderUser();\n    void plantedCompletion();\n'
                        '    void plantedInline() { cleanupSessions(false); }\n')


def self_test(root, build):
    units = engine_units(root, build)
    if not units:
        print('check-engine-calls: no engine file in %s/compile_commands.json' % build,
              file=sys.stderr)
        return False
    # The rank check itself, on graphs of its own.
    assert violations({'Router', 'TcpNat'}, {('TcpNat', 'Router'): {'x'}})
    assert not violations({'Router', 'TcpNat'}, {('Router', 'TcpNat'): {'x'}})
    assert not violations({'Backend', 'RelayLink'}, {('Backend', 'RelayLink'): {'x'}})
    assert violations({'RelayLink', 'NameClaim'}, {('NameClaim', 'RelayLink'): {'x'}})
    assert violations({'Nowhere'}, {})
    results = parse_all(units, os.path.join(root, 'common'))
    if not check(results)[0]:
        print('check-engine-calls: self-test: the tree as it is fails', file=sys.stderr)
        return False
    common = os.path.realpath(os.path.join(root, 'common'))
    with tempfile.TemporaryDirectory() as copy:
        # A copy of the engine's sources whose header declares the planted members; each plant
        # is compiled with its file's own flags, pointed at the copy.
        planted = os.path.join(copy, 'common')
        shutil.copytree(common, planted)
        header = os.path.join(planted, PREFIX + '.h')
        with open(header) as handle:
            text = handle.read()
        start = text.index('{', text.index('class ' + PREFIX + ' ')) + 1
        with open(header, 'w') as handle:
            handle.write(text[:start] + '\npublic:\n' + PLANTED_DECLARATIONS + text[start:])
        def plant(source, code):
            original = os.path.join(common, PREFIX + source + '.cpp')
            path = os.path.join(planted, PREFIX + source + '.cpp')
            shutil.copyfile(original, path)
            with open(path, 'a') as handle:
                handle.write('\n' + code)
            flags = [f.replace(common, planted) for f in units[original]]
            mixed = [r for r in results if r['path'] != original]
            mixed += parse_all({path: flags}, planted)
            shutil.copyfile(original, path)
            return check(mixed, quiet=True)

        for name, (source, target, code) in sorted(PLANTS.items()):
            ok, edges = plant(source, code)
            caught = [f for f in violations({source, target}, edges)
                      if f.startswith('%s calls the earlier %s' % (source, target))]
            if ok or not caught:
                print('check-engine-calls: self-test: planted %s not caught' % name,
                      file=sys.stderr)
                return False
        if not plant(*COMPLETION)[0]:
            print('check-engine-calls: self-test: a completion handed to the loop was counted '
                  'against its file', file=sys.stderr)
            return False
    print('check-engine-calls: self-test passed')
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--self-test', action='store_true')
    parser.add_argument('--build', default=None)
    parser.add_argument('--graph', action='store_true', help='print every call between files')
    parser.add_argument('root', nargs='?', default=os.path.join(os.path.dirname(__file__), '..'))
    options = parser.parse_args()
    root = os.path.realpath(options.root)
    build = options.build or os.path.join(root, 'build', 'release')
    if not os.path.exists(os.path.join(build, 'compile_commands.json')):
        print('check-engine-calls: %s has no compile_commands.json: configure it with '
              'CMAKE_EXPORT_COMPILE_COMMANDS=ON' % build, file=sys.stderr)
        return 1
    if options.self_test:
        return 0 if self_test(root, build) else 1
    ok, edges = check(parse_all(engine_units(root, build), os.path.join(root, 'common')))
    for (source, target), texts in sorted(edges.items()) if options.graph else ():
        print('%s -> %s: %s' % (source, target, '; '.join(sorted(texts))))
    print('check-engine-calls: %s' % ('every call goes down' if ok else 'FAILED'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
