"""Reference axis limits and tick positions from Matplotlib (Agg) for the
figure engine: autoscaled view limits of lines, bars, histograms and stems on
linear and log axes, and the default linear tick locations."""
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def _limits(name, draw, xlog=False, ylog=False, size=(8, 5)):
    fig, ax = plt.subplots(figsize=size, dpi=120)
    draw(ax)
    if xlog:
        ax.set_xscale("log")
    if ylog:
        ax.set_yscale("log")
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    xt = [float(t) for t in ax.get_xticks() if x0 - 1e-12 <= t <= x1 + 1e-12] if not xlog else []
    yt = [float(t) for t in ax.get_yticks() if y0 - 1e-12 <= t <= y1 + 1e-12] if not ylog else []
    plt.close(fig)
    return {"name": name, "xlim": [float(x0), float(x1)], "ylim": [float(y0), float(y1)],
            "xticks": xt, "yticks": yt}


def generate():
    f = np.linspace(0, 24000, 2048)
    cases = [
        _limits("line", lambda ax: ax.plot([0, 1, 2, 3], [1.0, 4.0, -2.0, 3.5])),
        _limits("equal", lambda ax: ax.plot([1, 2, 3], [5.0, 5.0, 5.0])),
        _limits("zero", lambda ax: ax.plot([0, 1], [0.0, 0.0])),
        _limits("nan", lambda ax: ax.plot([np.nan, np.nan], [np.nan, np.nan])),
        _limits("bars", lambda ax: ax.bar(range(5), [3.0, 1.0, 4.0, 1.5, 9.0])),
        _limits("hist", lambda ax: ax.hist([1, 2, 2, 3, 7], bins=np.linspace(0, 7, 8))),
        _limits("stem", lambda ax: ax.stem(np.arange(150), np.exp(-np.arange(150) / 20.0))),
        _limits("db", lambda ax: ax.plot(f, -300 + 0 * f + 290 * (f > 100))),
        _limits("logx", lambda ax: ax.plot(f, np.sin(f / 3000.0)), xlog=True),
        _limits("phase", lambda ax: ax.plot(f, -0.3 * f)),
        _limits("small", lambda ax: ax.plot([0, 1, 2], [1e-7, 3e-7, 2e-7])),
        _limits("offset", lambda ax: ax.plot([0, 1, 2], [1000.0, 1000.5, 1001.0])),
        _limits("wave", lambda ax: ax.plot(np.arange(48000) / 48000.0,
                                            0.3 * np.sin(np.arange(48000) / 50.0)), size=(10, 3)),
    ]
    # A left limit of 10 Hz on a log axis keeps the autoscaled right limit.
    fig, ax = plt.subplots(figsize=(8, 5), dpi=120)
    ax.plot(f, np.cos(f / 5000.0))
    ax.set_xscale("log")
    ax.set_xlim(left=10.0)
    cases.append({"name": "logx_left10", "xlim": [float(v) for v in ax.get_xlim()],
                  "ylim": [float(v) for v in ax.get_ylim()], "xticks": [], "yticks": []})
    plt.close(fig)
    return {"plot_engine.json": {"matplotlib": matplotlib.__version__, "cases": cases}}


def _legend_code(ax, leg):
    """The location code (1..10) of a drawn legend, from its box in the axes."""
    fig = ax.figure
    fig.canvas.draw()
    a = ax.get_window_extent()
    b = leg.get_window_extent()
    fx = ((b.x0 + b.x1) / 2 - a.x0) / a.width
    fy = ((b.y0 + b.y1) / 2 - a.y0) / a.height
    col = 0 if fx < 0.35 else (2 if fx > 0.65 else 1)
    row = 0 if fy < 0.35 else (2 if fy > 0.65 else 1)
    return {(2, 2): 1, (0, 2): 2, (0, 0): 3, (2, 0): 4, (2, 1): 5, (0, 1): 6,
            (1, 0): 8, (1, 2): 9, (1, 1): 10}[(col, row)]


def legends():
    x = np.linspace(0, 10, 200)
    cases = {
        "falling": (x, [10 - x, 9 - x]),
        "rising": (x, [x, x - 1]),
        "top_band": (x, [np.full_like(x, 9.5), np.full_like(x, 9.0)]),
        "valley": (x, [(x - 5) ** 2 / 2.5, (x - 5) ** 2 / 2.5 - 1]),
        "hill": (x, [10 - (x - 5) ** 2 / 2.5, 9 - (x - 5) ** 2 / 2.5]),
    }
    out = []
    for name, (xs, ys) in cases.items():
        fig, ax = plt.subplots(figsize=(8, 5), dpi=120)
        for y, label in zip(ys, ("Before", "After")):
            ax.plot(xs, y, label=label, alpha=0.7)
        leg = ax.legend()
        out.append({"name": name, "x": [float(v) for v in xs], "ys": [[float(v) for v in y] for y in ys],
                    "code": _legend_code(ax, leg)})
        plt.close(fig)
    return out


_generate_limits = generate


def generate():  # noqa: F811 - limits and legends in one fixture
    data = _generate_limits()
    data["plot_engine.json"]["legends"] = legends()
    return data
