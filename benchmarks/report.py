"""What the benchmarks print: the machine line, the tables, the chart, progress lines."""

import os
import platform
import sys
from importlib import metadata

import numpy as np
import tifffile


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def version(dist):
        try:
            return metadata.version(dist)
        except metadata.PackageNotFoundError:
            return "?"

    return (
        f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.machine()}; "
        f"Python {platform.python_version()}, numpy {np.__version__}, "
        f"kestrune {version('kestrune')}, imagecodecs {version('imagecodecs')}"
    )


def table(header, rows):
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    fmt = lambda cells: "  ".join(
        str(c).ljust(w) if j == 0 else str(c).rjust(w) for j, (c, w) in enumerate(zip(cells, widths))
    )
    return "\n".join([fmt(header), fmt(["-" * w for w in widths]), *map(fmt, rows)])


def chart(path, results, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from matplotlib.ticker import FuncFormatter

    names = [r["name"] for r in results]
    smallest = min(v for r in results for d in ("encode", "decode") for v in r[d].values())
    left = 10 ** np.floor(np.log10(smallest))
    y = np.arange(len(names))
    fig, axes = plt.subplots(1, 2, figsize=(14, 0.55 * len(names) + 2), sharey=True)
    bars = {
        "encode": [("kestrune", "#1f77b4"), ("imagecodecs", "#ff7f0e")],
        "decode": [("kestrune", "#1f77b4"), ("imagecodecs", "#ff7f0e"), ("copy", "#bbbbbb")],
    }
    for ax, (direction, series) in zip(axes, bars.items()):
        h = 0.8 / len(series)
        for k, (label, colour) in enumerate(series):
            values = [r[direction][label] for r in results]
            ax.barh(y + (k - (len(series) - 1) / 2) * h, values, h, label=label, color=colour)
        for yi, r in zip(y, results):
            speedup = r[direction]["kestrune"] / r[direction]["imagecodecs"]
            ax.annotate(f"{speedup:.2f}x", (r[direction]["kestrune"], yi - (len(series) - 1) / 2 * h),
                        xytext=(3, 0), textcoords="offset points", va="center", fontsize=7)
        ax.set_xscale("log")
        # Bars on a log axis start at its left edge: put that edge on a decade below every bar
        # so that the lengths compare across the two panels.
        ax.set_xlim(left=left)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.set_xlabel(f"{direction}: MB/s of uncompressed data (log scale)")
        ax.grid(axis="x", which="both", alpha=0.3)
        ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=3, frameon=False)
    axes[0].set_yticks(y, names)
    axes[0].invert_yaxis()
    fig.suptitle(title, fontsize=9)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def progress(message):
    """A line on stderr while the benchmark runs; the tables go to stdout."""
    print(message, file=sys.stderr, flush=True)



def mib(x):
    return "n/a" if x is None else f"{x:.2f}"


def print_codec_tables(results, runs):
    title = codec_title(runs)
    print(title)
    print("MB/s of uncompressed data; peak = MiB resident beyond the input, result included.\n")
    print("encode")
    print(table(
        ["input", "kind", "MiB", "kestrune", "imagecodecs", "vs peer", "ratio", "peer ratio",
         "peak", "peer peak"],
        [[r["name"], r["kind"], mib(r["bytes"] / 2**20), f"{r['encode']['kestrune']:.0f}",
          f"{r['encode']['imagecodecs']:.0f}",
          f"{r['encode']['kestrune'] / r['encode']['imagecodecs']:.2f}x",
          f"{r['ratio']:.2f}", f"{r['peer_ratio']:.2f}",
          mib(r["encode_mem"]["kestrune"]), mib(r["encode_mem"]["imagecodecs"])] for r in results],
    ))
    print("\ndecode (output size given; both decode kestrune's stream)")
    print(table(
        ["input", "kind", "MiB", "kestrune", "imagecodecs", "vs peer", "copy", "vs copy",
         "peer vs copy", "peak", "peer peak"],
        [[r["name"], r["kind"], mib(r["bytes"] / 2**20), f"{r['decode']['kestrune']:.0f}",
          f"{r['decode']['imagecodecs']:.0f}",
          f"{r['decode']['kestrune'] / r['decode']['imagecodecs']:.2f}x",
          f"{r['decode']['copy']:.0f}",
          f"{r['decode']['kestrune'] / r['decode']['copy']:.3f}",
          f"{r['decode']['imagecodecs'] / r['decode']['copy']:.3f}",
          mib(r["decode_mem"]["kestrune"]), mib(r["decode_mem"]["imagecodecs"])] for r in results],
    ))


def codec_title(runs):
    return f"kestrune vs imagecodecs LZW, median of {runs} runs. {machine()}"


def print_file_tables(results):
    print(f"\nwhole LZW TIFF files through tifffile {tifffile.__version__}: kestrune_tifffile "
          f"against tifffile's own codec, one thread each, and tifffile's default threads "
          f"(up to {tifffile.TIFF.MAXWORKERS} here)")
    header = ["file", "MiB", "segments", "kestrune", "imagecodecs", "vs peer",
              "imagecodecs threads", "kestrune threads"]
    for direction in ("read", "write"):
        print(f"\n{direction} (MB/s of pixels)")
        print(table(header, [
            [r["name"], f"{r['bytes'] / 2**20:.2f}", r["segments"]]
            + [f"{r[direction]['kestrune']:.0f}", f"{r[direction]['imagecodecs']:.0f}",
               f"{r[direction]['kestrune'] / r[direction]['imagecodecs']:.2f}x",
               f"{r[direction]['imagecodecs threads']:.0f}",
               f"{r[direction]['kestrune threads']:.0f}"]
            for r in results
        ]))

