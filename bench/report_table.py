"""The table that bench/run prints: medians, ratios and the goals beside them."""

import statistics
import time

# For each comparison, the goals on ours/X, where X is the floor or a peer:
# (X, comparison, value). A rate ratio: the others' median time over ours.
GOALS = {
    "http-synthetic": [("floor", ">=", 0.90), ("wget", ">=", 3)],
    "http-scipy": [("floor", ">=", 0.85), ("wget", ">=", 3)],
    "http-python": [("floor", ">=", 0.60), ("wget", ">=", 3)],
    "http-menus": [("floor", ">=", 0.60)],
    "https": [("floor", ">=", 0.85)],
    "latency": [("floor", ">=", 1.8), ("floor-pre", ">=", 0.95), ("floor-hs", ">=", 0.95),
                ("wget", ">", 1)],
    "latency-https": [("floor", ">=", 2.8), ("floor-pre", ">=", 0.95), ("floor-hs", ">=", 0.95)],
    # At 80 ms the pre-handshake floor is the goal; the other ratios are shown.
    "latency-80": [("floor-hs", ">=", 0.95)],
    "latency-https-80": [("floor-hs", ">=", 0.95)],
    "ftp-pure-ftpd": [("floor", ">=", 0.90), ("lftp", ">", 1), ("wget", ">", 1)],
    "ftp-pyftpdlib": [("floor", ">=", 0.90), ("lftp", ">", 1), ("wget", ">", 1)],
    # Behind a round trip, the floor that sends commands ahead is the goal.
    "ftp-latency-pure-ftpd": [("floor-pipe", ">=", 0.95)],
    "ftp-latency-vsftpd": [("floor-pipe", ">=", 0.95)],
    "ftp-latency-80-pure-ftpd": [("floor-pipe", ">=", 0.95)],
    "ftp-latency-80-vsftpd": [("floor-pipe", ">=", 0.95)],
}
LINKS_RATE_GOAL = 1.5  # GB/s
LINKS_LIBXML2_GOAL = 10
WINDOW_RATIO_GOAL = 1.5
WINDOW_BLOCK_GOAL_MS = 50
# The HTML report: its size against the bytes of the addresses it holds, what writing it
# adds to the crawl's time, and the time until a browser has drawn its first level.
HTML_SIZE_GOAL = 1.5
HTML_OVERHEAD_GOAL = 0.10
HTML_DRAWN_GOAL_S = 2.0
MEMORY_FIXED_MIB = 32  # peak RSS at most twice the addresses held, plus this
# Comparisons held to a closer memory goal: peak RSS at most this many times the
# addresses held, plus MEMORY_FIXED_MIB.
MEMORY_FACTORS = {"http-menus": 1}


def median(values):
    return statistics.median(values)


def judged(value, comparison, goal):
    met = value >= goal if comparison == ">=" else value > goal if comparison == ">" else \
        value <= goal
    symbol = {">=": "≥", ">": ">", "<=": "≤"}[comparison]
    return f"{value:.2f} (goal {symbol} {goal:g}: {'met' if met else 'NOT MET'})"


def rate_text(work, seconds, unit):
    return f"{work / seconds:,.0f} {unit} ({seconds:.3f} s)"


def comparison_lines(row):
    """Table lines for a crawl or a walk: ours, the floor, then one line per peer."""
    seconds = {label: median([s.seconds for s in samples])
               for label, samples in row.samples.items()}
    if "ours" not in seconds:
        return []
    goals = {x: (c, v) for x, c, v in GOALS.get(row.name, [])}

    def ratio(label):
        value = seconds[label] / seconds["ours"]
        return judged(value, *goals[label]) if label in goals else f"{value:.2f}"

    ours = rate_text(row.work, seconds["ours"], row.unit)
    floor = rate_text(row.work, seconds["floor"], row.unit) if "floor" in seconds else "—"
    floor_ratio = ratio("floor") if "floor" in seconds else "—"
    peers = [l for l in seconds if l not in ("ours", "floor")]
    lines = []
    for i, peer in enumerate(peers or [None]):
        cells = [f"{row.title} ({row.work:,} requests)" if row.unit == "pages/s" else row.title,
                 ours, floor, floor_ratio] if i == 0 else ["", "", "", ""]
        if peer:
            cells += [f"{peer} {rate_text(row.work, seconds[peer], row.unit)}", ratio(peer)]
        else:
            cells += ["—", "—"]
        lines.append(cells)
    return lines


def links_lines(row):
    if "ours" not in row.rates:
        return []
    ours = median(row.rates["ours"])
    lines = []
    for peer in ("libxml2", "gumbo"):
        if peer not in row.rates:
            continue
        rate = median(row.rates[peer])
        goal = (">=", LINKS_LIBXML2_GOAL) if peer == "libxml2" else None
        ratio = judged(ours / rate, *goal) if goal else f"{ours / rate:.1f}"
        name = "libxml2 SAX" if peer == "libxml2" else peer
        lines.append([f"{name} {rate:.3f} GB/s", ratio])
    first = [row.title, f"{ours:.3f} GB/s " + judged(ours, ">=", LINKS_RATE_GOAL).split(" ", 1)[1],
             "—", "—"]
    return [first + lines[0]] + [["", "", "", ""] + l for l in lines[1:]]


def window_lines(row):
    if not row.window:
        return []
    window, headless = median(row.window), median(row.headless)
    worst = max(row.blocks)
    return [[row.title, f"window {window:.3f} s", f"headless {headless:.3f} s",
             judged(window / headless, "<=", WINDOW_RATIO_GOAL),
             f"longest UI block {median(row.blocks):.1f} ms (median), {worst:.1f} ms (worst)",
             f"worst {worst:.1f} ms (goal ≤ {WINDOW_BLOCK_GOAL_MS} ms: "
             f"{'met' if worst <= WINDOW_BLOCK_GOAL_MS else 'NOT MET'})"]]


def html_lines(row):
    if "html" not in row.samples:
        return []
    text = median([s.seconds for s in row.samples["txt"]])
    html = median([s.seconds for s in row.samples["html"]])
    size = median(row.sizes)
    drawn = median(row.drawn)
    return [[f"{row.title} ({row.entries:,} addresses)",
             f"html {html:.3f} s, text {text:.3f} s",
             f"page {size / 1e6:.2f} MB, addresses {row.address_bytes / 1e6:.2f} MB",
             "size " + judged(size / row.address_bytes, "<=", HTML_SIZE_GOAL),
             f"time {(html / text - 1) * 100:+.1f}% (goal ≤ +{HTML_OVERHEAD_GOAL:.0%}: "
             f"{'met' if html / text - 1 <= HTML_OVERHEAD_GOAL else 'NOT MET'})",
             f"drawn in {drawn:.3f} s " + judged(drawn, "<=", HTML_DRAWN_GOAL_S).split(" ", 1)[1]]]


def memory_lines(rows):
    lines = []
    for row in rows:
        if not hasattr(row, "held_bytes") or "ours" not in row.samples:
            continue
        peak = median([s.rss_kib for s in row.samples["ours"]]) / 1024
        held = row.held_bytes / 2**20
        factor = MEMORY_FACTORS.get(row.name, 2)
        limit = factor * held + MEMORY_FIXED_MIB
        lines.append([f"Memory: {row.title}", f"peak RSS {peak:.1f} MiB",
                      f"addresses held {held:.2f} MiB",
                      f"limit {factor} × {held:.2f} + {MEMORY_FIXED_MIB} = {limit:.1f} MiB: "
                      f"{'met' if peak <= limit else 'NOT MET'}", "—", "—"])
    return lines


def render(rows, rounds, started, load, end_load, warnings):
    header = ["comparison", "ours", "floor", "ours/floor", "peer", "ours/peer"]
    body = []
    for row in rows:
        if row.name == "links":
            body += links_lines(row)
        elif row.name == "window":
            body += window_lines(row)
        elif row.name.startswith("html-report"):
            body += html_lines(row)
        else:
            body += comparison_lines(row)
    body += memory_lines(rows)
    out = [
        f"bench/run, {time.strftime('%Y-%m-%d %H:%M', time.localtime(started))}: {rounds} "
        f"round(s) in {(time.time() - started) / 60:.1f} min; load average "
        f"{load:.2f} at the start, {end_load:.2f} at the end "
        f"({'quiet' if max(load, end_load) < 0.5 else 'loaded'} machine)",
        "",
        "| " + " | ".join(header) + " |",
        "|" + "---|" * len(header),
    ]
    out += ["| " + " | ".join(cells) + " |" for cells in body]
    out.append("")
    out.append("Medians over the rounds; ratios are rates, ours over the other's.")
    for row in rows:
        for note in row.notes:
            out.append(f"- {row.name}: {note}")
    for warning in warnings:
        out.append(f"- WARNING: {warning}")
    return "\n".join(out)
