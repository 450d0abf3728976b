"""Texts the reference runtime prints: JSON files, repr, %-formats, round, str.

Every expected text here is produced by Python itself; the C++ tests compare
the core writer and number texts against them byte for byte.
"""
import json
import math
import random
import struct

NAN = float("nan")
INF = float("inf")

AWKWARD_REALS = [
    0.0, -0.0, 0.1, 0.2, 0.30000000000000004, 1.0, -1.0, 3.0, 48000.0, 44100.0, 0.5,
    1e-05, 1.5e-05, 0.0001, 0.00010000000000000002, 9.999999999999999e-05, 0.001,
    1e15, 1e16, 9999999999999998.0, 1.0000000000000002e16, 123456789012345.6,
    1e+22, 1e23, 1e100, 1e-100, 5e-324, 1e-323, 2.2250738585072014e-308,
    2.225073858507201e-308, 1.7976931348623157e308, -1.7976931348623157e308,
    123456789.123, 2.5e-07, -2.5e-07, 1.5e-07, 6.02214076e23, 1.602176634e-19,
    3.141592653589793, 2.718281828459045, 1 / 3, 2 / 3, 100.0, 12345.678,
    9007199254740992.0, 9007199254740993.0, 4.35, 0.07, 1234567.0, 1e-07,
    2.0 ** 63, 2.0 ** -1074 * 3, 0.1 + 0.7, 299792458.0, -12.5, 1e21, 1e-06,
]

SPECIAL_REALS = [NAN, INF, -INF]

BIG_INTS = [0, 1, -1, 7, 48000, 2 ** 31 - 1, 2 ** 31, -2 ** 31, 2 ** 32, 2 ** 53 + 1,
            2 ** 63 - 1, -2 ** 63, 2 ** 63, 2 ** 64 - 1]

TEXTS = [
    "", "plain", "quote \" and backslash \\ and slash /",
    "".join(chr(c) for c in range(0x20)),
    "tab\tnew\nline\rback\bform\f",
    "del \x7f and c1 \x80\x9f nbsp \xa0",
    "caf\xe9 \u20ac \u00b5s \u03a9 \u4e2d\u6587 \ufeff \uffff",
    "astral \U0001f3b5 \U00010000 \U0010ffff",
    "mixed 'single' \"double\" \\u0041 \x00 end",
]


def _random_doubles(rng, count):
    out = []
    while len(out) < count:
        bits = rng.getrandbits(64)
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if math.isfinite(x):
            out.append(x)
    return out


def _random_decimals(rng, count):
    # Short decimals at every scale: the values records hold most often.
    out = []
    for _ in range(count):
        digits = rng.randint(1, 17)
        mant = rng.randint(1, 10 ** digits - 1)
        exp = rng.randint(-30, 30)
        x = float(f"{mant}e{exp}")
        out.append(-x if rng.random() < 0.3 else x)
    return out


def _json_table():
    records = []
    for x in AWKWARD_REALS + SPECIAL_REALS:
        records.append(x)
    records += BIG_INTS
    records += TEXTS
    records += [
        None, True, False, [], {}, [[]], {"a": {}}, [[], {}, [[]]],
        {"nested": {"empty_list": [], "empty_map": {}, "list": [1, 2.5, "x", None, True]}},
        [AWKWARD_REALS, SPECIAL_REALS, BIG_INTS],
        {"z": 1, "a": 2, "m": [3.0, {"k": "v"}], "\u00e9t\xe9": "\U0001f600", "": 0},
        {"fs": 48000.0, "time_domain": {"rms": 0.1, "peak": 1e-05, "crest": NAN},
         "psd": {"f": [0.0, 5.859375, 11.71875], "psd": [1e-12, 2.5e-07, INF]},
         "tonal_peaks": [], "diagnostics": {}},
        {k: v for k, v in zip(TEXTS, range(len(TEXTS)))},
    ]
    return [{"value": v, "text": json.dumps(v, indent=2, ensure_ascii=True)} for v in records]


def _repr_table(rng):
    xs = AWKWARD_REALS + SPECIAL_REALS + _random_doubles(rng, 600) + _random_decimals(rng, 600)
    return [[x, repr(x)] for x in xs]


FIXED_CASES = [
    (0.125, 2), (0.375, 2), (2.675, 2), (1.005, 2), (0.5, 0), (1.5, 0), (2.5, 0), (-2.5, 0),
    (-0.5, 0), (-0.04, 1), (-0.0, 2), (0.0, 0), (1e22, 2), (1e300, 3), (-1.7976931348623157e308, 1),
    (5e-324, 5), (5e-324, 330), (1234.5678, 0), (1234.5678, 1), (1234.5678, 3), (1234.5678, 10),
    (0.1, 20), (0.1, 30), (1 / 3, 17), (123456789.125, 2), (0.045, 2), (0.055, 2), (1.45, 1),
    (1.55, 1), (99.995, 2), (9.5, 0), (10.5, 0), (1e-05, 3), (1e-05, 6), (48000.0, 1),
    (NAN, 2), (INF, 2), (-INF, 0), (NAN, 0),
]

GENERAL_CASES = [
    (0.0, 3), (-0.0, 3), (0.0001, 3), (0.00001234, 3), (0.000123456, 3), (123456.0, 3),
    (123456.0, 6), (1234567.0, 6), (100.0, 3), (2.5, 0), (3.5, 1), (0.5, 1), (1e16, 17),
    (1e16, 3), (9.9995, 4), (9.9996, 4), (999.5, 3), (1000.5, 4), (0.1, 17), (0.1, 20),
    (1 / 3, 6), (-1 / 3, 2), (5e-324, 3), (1.7976931348623157e308, 6), (48000.0, 6),
    (12.0, 6), (0.000099999, 2), (1.5e-07, 6), (1e-05, 1), (123.456, 2),
    (NAN, 3), (INF, 3), (-INF, 6),
]

ROUND_CASES = [
    (2.675, 2), (0.125, 2), (0.375, 2), (1.005, 2), (0.5, 0), (1.5, 0), (2.5, 0), (-2.5, 0),
    (-0.5, 0), (-0.001, 2), (0.0, 3), (-0.0, 1), (1234.5678, 2), (1234.5678, -2), (25.0, -1),
    (35.0, -1), (-35.0, -1), (25.5, -1), (15.0, -1), (1e300, -299), (5e-324, 323),
    (5e-324, 400), (123.456, -400), (-123.456, -400), (0.1, 400), (1e22, 5), (99.995, 2),
    (0.045, 2), (0.055, 2), (12345.678, 1), (1.23456e-10, 12), (9.99999, 4),
    (NAN, 2), (INF, 2), (-INF, -1),
]


def _pct_table(cases, conv, rng, count):
    rows = [[x, n, ("%." + str(n) + conv) % x] for x, n in cases]
    for x in _random_decimals(rng, count // 2) + _random_doubles(rng, count // 2):
        n = rng.randint(0, 17)
        if conv == "f" and abs(x) > 1e40:
            n = rng.randint(0, 3)
        rows.append([x, n, ("%." + str(n) + conv) % x])
    return rows


def _round_table(rng, count):
    rows = []
    cases = list(ROUND_CASES)
    for x in _random_decimals(rng, count):
        cases.append((x, rng.randint(-3, 12)))
    for x, n in cases:
        r = round(x, n)
        rows.append([x, n, r, repr(r)])
    return rows


NUMERIC_TEXTS = [
    "1", " -2.5 ", "+3.", ".5", "1e3", "1E-3", "\t\n7\r\x0b\x0c", "-0", "1e400", "-1e400", "1e-400",
    "inf", "-Infinity", "INF", "+iNfInItY", "nan", "-NaN", "\xa04\u3000", "\u20285\u2029",
    "0.1", "000123.4500e-2", "2.9", "42", " 42 ", "-9223372036854775808",
    "", " ", "abc", "0x10", "1e", "1e+", ".", "-", "+-1", "1.2.3", "infinit", "nana", "1 2",
    "e5", "1,5", "\x1c1", "\u200b1", "- 1", "1.5e+3.0", "1e5.5", "--1", "in f",
]


def _text_table():
    rows = []
    for t in NUMERIC_TEXTS:
        try:
            f = float(t)
        except ValueError as e:
            f, ferr = None, str(e)
        else:
            ferr = None
        try:
            i = int(t)
            if not -2 ** 63 <= i < 2 ** 63:
                i = None
            ierr = None
        except ValueError as e:
            i, ierr = None, str(e)
        rows.append({"text": t, "float": f, "float_error": ferr, "int": i, "int_error": ierr})
    return rows


STR_VALUES = [
    None, True, False, 0, -7, 2 ** 63 - 1, 3.0, 0.1, 1e-05, 1e16, NAN, INF, -INF, -0.0,
    "text as it is", "it's", [], {}, [1, 2.0, "a", None, True, []],
    {"k": 1, "t": {}, "l": [0.5, "x"]},
    ["it's", 'say "x"', "both ' \"", "a\\b\n\r\t\x01\x7f", "\xe9\u20ac\U0001f3b5", "\xa0\x85\xad",
     "\u2028\u200b\ufeff"],
    {"it's": "v", "\n": ["\x00"]},
]


HARD_NUMBER_TEXTS = [
    "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308",
    "1.00000000000000011102230246251565404236316680908203125",
    "1.00000000000000011102230246251565404236316680908203124",
    "1.00000000000000011102230246251565404236316680908203126",
    "9007199254740993.0", "9007199254740993e0", "4.9406564584124654e-324",
    "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-1e-400",
    "1.7976931348623157e308", "1.7976931348623158e308", "8.98846567431158e307",
    "7.2057594037927933e16", "1e23", "3.0e-5", "0.1000000000000000055511151231257827021181583404541015625",
    "0." + "3" * 120, "1" + "0" * 30 + "1", "0." + "0" * 400 + "1e400", "1" + "0" * 300 + ".5e-290",
    "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
    "-0.0", "0e0", "1E+2", "1e-7", "5.0E-324",
]


def generate():
    rng = random.Random(20261221)
    data = {
        "json": _json_table(),
        "repr": _repr_table(rng),
        "fixed": _pct_table(FIXED_CASES, "f", rng, 400),
        "general": _pct_table(GENERAL_CASES, "g", rng, 400),
        "round": _round_table(rng, 300),
        "numeric_texts": _text_table(),
        "str": [[v, str(v)] for v in STR_VALUES],
        "hard_numbers": [[t, float(t)] for t in HARD_NUMBER_TEXTS],
    }
    return {"core_texts.json": data}
