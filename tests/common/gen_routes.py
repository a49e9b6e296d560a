#!/usr/bin/env python3
"""Known answers for CTrafficProcessorRoutes_test.cpp: route lists made with Python's ipaddress
module, an implementation independent of the engine's."""
import ipaddress


def exclude(networks, excluded):
    out = []
    for n in networks:
        if excluded.subnet_of(n):
            out.extend(n.address_exclude(excluded))
        elif n.subnet_of(excluded):
            continue  # wholly excluded: not routed
        else:
            out.append(n)
    return out


def routes(includes, excludes):
    r = [ipaddress.ip_network(i) for i in includes]
    for e in excludes:
        r = exclude(r, ipaddress.ip_network(e))
    return r


CASES = [
    ("worked example", ["0.0.0.0/0"], ["1.2.3.4/32", "5.6.7.8/32"]),
    ("backend equals relay", ["0.0.0.0/0"], ["1.2.3.4/32", "1.2.3.4/32"]),
    ("one exclusion only", ["0.0.0.0/0"], ["1.2.3.4/32"]),
    ("no exclusion", ["0.0.0.0/0"], []),
    ("last bit differs", ["0.0.0.0/0"], ["10.0.0.4/32", "10.0.0.5/32"]),
    ("top and bottom", ["0.0.0.0/0"], ["0.0.0.0/32", "255.255.255.255/32"]),
    ("disjoint include", ["172.30.0.0/16"], ["1.2.3.4/32", "5.6.7.8/32"]),
]

for name, inc, exc in CASES:
    r = routes(inc, exc)
    print(f"{name}: {len(r)}")
    print("  " + ", ".join(sorted(str(n) for n in r)))
