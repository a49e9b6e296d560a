#!/usr/bin/env python3
"""Checks that the engine's files call each other in one direction.

The engine class is defined over common/CTrafficProcessor*.cpp, one concern a file. A file calls
another when a member function defined in it names a member function defined in the other (a
call, or a member pointer handed on). The check fails when files call each other in a loop of
more than two files, or when the delivery file calls an engine file that calls others: delivery
is the bottom, it hands packets only to the WireGuard engine, the relay output and the device
(the status file's loop and lock accessors, which call nothing, sit below it).

usage: check-engine-calls.py [SOURCE_DIR]   (prints every loop of two files that remains)
       check-engine-calls.py --self-test     (the check catches a planted loop)
"""
import glob
import os
import re
import sys
import tempfile

PREFIX = 'CTrafficProcessor'
BOTTOM = 'Delivery'


def strip(source):
    source = re.sub(r'//[^\n]*', '', source)
    source = re.sub(r'/\*.*?\*/', '', source, flags=re.S)
    source = re.sub(r"'(\\.|[^'\\])'", "''", source)
    return re.sub(r'"(\\.|[^"\\])*"', '""', source)


def closing(source, start, opening, close):
    depth = 0
    for i in range(start, len(source)):
        if source[i] == opening:
            depth += 1
        elif source[i] == close:
            depth -= 1
            if depth == 0:
                return i
    return len(source) - 1


def definitions(source):
    """(name, body) of every member function of the class defined in source."""
    for match in re.finditer(PREFIX + r'::(~?\w+)\s*\(', source):
        end = closing(source, match.end() - 1, '(', ')')
        rest = re.match(r'[^;{]*', source[end + 1:])
        brace = end + 1 + rest.end()
        if brace >= len(source) or source[brace] != '{':
            continue  # a call or a declaration, not a definition
        yield match.group(1), source[brace:closing(source, brace, '{', '}') + 1]


def call_graph(root):
    files = sorted(glob.glob(os.path.join(root, 'common', PREFIX + '*.cpp')))
    owners, bodies = {}, {}
    for path in files:
        concern = os.path.basename(path)[len(PREFIX):-4] or 'Core'
        bodies[concern] = list(definitions(strip(open(path).read())))
        for name, _ in bodies[concern]:
            owners.setdefault(name, set()).add(concern)
    edges = {}
    for concern, functions in bodies.items():
        for caller, body in functions:
            for use in re.finditer(r'(&\s*' + PREFIX + r'::|->|\.)?\s*\b(\w+)\b(\s*\()?', body):
                member, name, call = use.group(1), use.group(2), use.group(3)
                if name not in owners or not (call or (member and member.startswith('&'))):
                    continue
                if member in ('->', '.'):
                    # Another object's member: counted only when it is this engine's.
                    before = body[max(0, use.start() - 24):use.start()]
                    if not re.search(r'\b(this|self|engine)\s*$', before):
                        continue
                for owner in owners[name] - {concern}:
                    edges.setdefault(concern, {}).setdefault(owner, set()).add(
                        caller + ' -> ' + name)
    return bodies.keys(), edges


def loops(nodes, edges):
    """Strongly connected groups of more than one file (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on.add(node)
        for other in edges.get(node, {}):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return found


def check(root, quiet=False):
    nodes, edges = call_graph(root)
    failures = []
    for group in loops(nodes, edges):
        calls = ['  %s -> %s: %s' % (a, b, ', '.join(sorted(edges[a][b])))
                 for a in group for b in group if b in edges.get(a, {})]
        text = 'loop of %d files: %s\n%s' % (len(group), ' '.join(group), '\n'.join(calls))
        if len(group) > 2:
            failures.append(text)
        elif not quiet:
            print('remaining ' + text)
    for callee, calls in sorted(edges.get(BOTTOM, {}).items()):
        if edges.get(callee):
            failures.append('delivery calls %s, which calls others: %s' %
                            (callee, ', '.join(sorted(calls))))
    for failure in failures if not quiet else []:
        print('check-engine-calls: ' + failure, file=sys.stderr)
    return not failures


def self_test():
    planted = {
        'A': 'void %s::a() { b(); }\n',
        'B': 'void %s::b() { c(); }\n',
        'C': 'void %s::c() { if (x) a(); }\n',
        'Delivery': 'void %s::send() { int n = 0; this->b(); leaf(); }\n',
        'Leaf': 'void %s::leaf() {}\n',
    }
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, 'common'))
        for concern, text in planted.items():
            with open(os.path.join(root, 'common', PREFIX + concern + '.cpp'), 'w') as out:
                out.write(text % PREFIX)
        nodes, edges = call_graph(root)
        assert loops(nodes, edges) == [['A', 'B', 'C']], loops(nodes, edges)
        assert edges['Delivery'] == {'B': {'send -> b'}, 'Leaf': {'send -> leaf'}}, edges
        assert not check(root, quiet=True)
        # Without the loop, delivery may still call a file that calls nothing.
        os.remove(os.path.join(root, 'common', PREFIX + 'B.cpp'))
        assert check(root, quiet=True)
    print('check-engine-calls: self-test passed')
    return True


if __name__ == '__main__':
    if sys.argv[1:] == ['--self-test']:
        sys.exit(0 if self_test() else 1)
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    ok = check(root)
    print('check-engine-calls: %s' % ('no loop of more than two files' if ok else 'FAILED'))
    sys.exit(0 if ok else 1)
