"""Helpers shared by the fixture generators in gen/: plain lists of floats,
complex arrays as re/im lists, second-order sections as rows, and the kind
and message of an error the reference library raises."""
import warnings

import numpy as np


def floats(a):
    return [float(v) for v in np.ravel(a)]


def rows(sos):
    return [floats(r) for r in np.atleast_2d(sos)]


def complex_parts(h):
    h = np.asarray(h)
    return {"re": floats(h.real), "im": floats(h.imag)}


def error_of(fn):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fn()
    except Exception as e:  # noqa: BLE001 - the message is the reference
        return {"kind": type(e).__name__, "message": str(e)}
    return None
