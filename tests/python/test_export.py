"""Reading sessions back: Markdown, HTML and JSON Lines on fixtures with every block type, sub-agents in
every layout, redaction, whole-project exports with their index pages."""

from __future__ import annotations

import base64
import datetime as dt
import hashlib
import json
import re
from html.parser import HTMLParser
from pathlib import Path
from typing import Any

import pytest

import kestro_sdk
from conftest import DATA, EXAMPLES, schema_check
from kestro_sdk import export
from kestro_sdk.export import html as html_export
from kestro_sdk.export import view
from kestro_sdk.export.redact import MARKER, Redactor, home_folders

EXPORT = DATA / "export"
BLOCKS = EXPORT / "every_block.jsonl"


# ---- Markdown on a log with every block type ---------------------------------------------------

MARKDOWN_SHOWS = [
    ("first turn", "## Turn 1 · 2025-06-01 08:00:00 UTC"),
    ("second turn", "## Turn 2 · 2025-06-01 08:00:07 UTC"),
    ("prompt", "> Please fix the **parser**"),
    ("thinking", "<details><summary>Thinking</summary>\n\n> Let me look at the parser first."),
    ("reply text", "I'll read it. See [the docs]"),
    ("tool call", "**Bash** · `pytest -q tests/test_parser.py`\n\n```sh\npytest -q tests/test_parser.py\n```"),
    ("long result folded", "<details><summary>Result (31 lines, 373 B)</summary>"),
    ("error result", "*Error (1 line, 18 B)*\n\n```\n1 failed, 9 passed\n```"),
    ("image in a result", "*Image [image/png, 70 B]*"),
    ("image in a prompt", "*Image [image/jpeg, 90 B]*"),
    ("unknown block in a result", "*Block of type `tool_reference`*"),
    ("unknown block in a reply", '*Block of type `server_tool_use`*\n\n```json\n{\n  "id": "srv_1"'),
    ("unknown record type", '<sub>mystery-type: {"detail":"kept as it is"'),
    ("system record", "<sub>system api_error: overloaded, retrying</sub>"),
    ("meta message", "<sub>user (meta): Caveat: the messages below"),
    ("problem", "> **Unreadable line 12:** not JSON"),
    ("result without its call", "*Result of a call not in this log (1 line, 34 B)*"),
    ("reply usage", "<sub>kestro-large-2 · in 10 · out 20 · cache write 30 · cache read 40 · cost unknown</sub>"),
    ("reply Markdown as written", "| case | before | after |\n|---|---|---|"),
    ("title escaped", "# Parser fixes &lt;b&gt;bold&lt;/b&gt;\n"),
]


@pytest.fixture(scope="module")
def blocks_md() -> str:
    return export.to_markdown(BLOCKS)


@pytest.mark.parametrize("fragment", [f for _, f in MARKDOWN_SHOWS], ids=[n for n, _ in MARKDOWN_SHOWS])
def test_markdown_shows_every_kind_of_line_and_block(blocks_md: str, fragment: str) -> None:
    assert fragment in blocks_md


def test_markdown_orders_turns_and_keeps_results_with_their_calls(blocks_md: str) -> None:
    order = ["## Turn 1", "**Read**", "Result (31 lines", "in 10 · out 20", "**Bash**", "Error (1 line", "## Turn 2"]
    positions = [blocks_md.index(x) for x in order]
    assert positions == sorted(positions)


def test_markdown_fences_are_not_closed_by_backticks_in_the_log(blocks_md: str) -> None:
    from markdown_it import MarkdownIt

    fences = [t.content for t in MarkdownIt("commonmark").parse(blocks_md) if t.type == "fence"]
    # The long result holds a ``` line of its own: the whole result must still be one block.
    result = next(f for f in fences if f.startswith("line 1: ok"))
    assert result.endswith("```\nend\n") and "</pre><script>" in result


def test_leaving_meta_out_keeps_the_conversation_and_the_problems() -> None:
    text = export.to_markdown(BLOCKS, meta=False)
    assert "system api_error" not in text and "user (meta)" not in text and "mystery-type" not in text
    assert "## Turn 2" in text and "Unreadable line 12" in text and "Block of type `server_tool_use`" in text


def test_images_are_placeholders_never_their_bytes() -> None:
    data = [b.data for m in kestro_sdk.read(BLOCKS).messages for b in _blocks_deep(m.content) if b.type == "image"]
    assert len(data) == 2
    for text in (export.to_markdown(BLOCKS), export.to_html(BLOCKS), _session_view(BLOCKS)):
        assert not any(d[:24] in text for d in data)


def _blocks_deep(blocks: list[Any]) -> list[Any]:
    out = list(blocks)
    for b in blocks:
        if b.type == "tool_result" and isinstance(b.content, list):
            out += b.content
    return out


def _session_view(path: Path) -> str:
    from rich.console import Console

    from kestro_sdk.export import terminal

    console = Console(width=100, record=True, file=open("/dev/null", "w"))  # noqa: SIM115
    for item in terminal.renderables(view.build(kestro_sdk.read(path))):
        console.print(item)
    return console.export_text()


def test_the_terminal_view_shows_what_the_page_shows() -> None:
    text = _session_view(BLOCKS)
    for fragment in ("Turn 1 · 2025-06-01 08:00:00 UTC", "prompt Please fix the **parser**", "▸ Read", "▸ Bash",
                     "error: 1 failed, 9 passed", "… 25 more lines", "block of type server_tool_use",
                     "block of type tool_reference", "image [image/png, 70 B]", "system api_error",
                     "unreadable line 12", "in 10 · out 20"):  # fmt: skip
        assert fragment in text, fragment


# ---- Sub-agents, in every layout -----------------------------------------------------------------

NESTING = [
    # fixture, tool use id -> the conversations under it (label: first prompt), the unplaced ones
    ("reader/layout_new/session.jsonl", {"tu_a": ["sub-agent aaa: a"], "tu_b": ["sub-agent bbb: b"]},
     ["sub-agent ccc: c"]),
    ("reader/layout_old/session.jsonl", {}, ["sub-agent 1234abcd: look"]),
    ("export/old_by_prompt/session.jsonl", {"tu_2": ["sub-agent 5678: find the config"]}, []),
    ("reader/layout_inline.jsonl", {"tu_i": ["side chain: side prompt"]}, []),
    ("export/inline_two.jsonl", {"tu_x": ["side chain: alpha"], "tu_y": ["side chain: beta"]},
     ["side chain: gamma"]),
]  # fmt: skip


def _label(conv: view.Conversation) -> str:
    first = next(i for i in conv.items if isinstance(i, view.Prompt))
    return f"{conv.label}: {first.message.text}"


@pytest.mark.parametrize(
    ("fixture", "under", "unplaced"),
    NESTING,
    ids=["files-linked", "old-files-unlinked", "old-files-by-prompt", "inline", "inline-by-prompt"],
)
def test_sub_agents_go_under_the_call_that_started_them(
    fixture: str, under: dict[str, list[str]], unplaced: list[str]
) -> None:
    conv = view.build(kestro_sdk.read(DATA / fixture))
    assert {k: [_label(c) for c in v] for k, v in conv.children.items()} == under
    assert [_label(c) for c in conv.unplaced] == unplaced
    # The main conversation holds no side chain of its own any more, and nothing is lost.
    main = [i.message for i in conv.items if isinstance(i, view.Prompt | view.Said)]
    assert not any(m.is_sidechain for m in main)
    md, page = export.to_markdown(DATA / fixture), export.to_html(DATA / fixture)
    for label in [x for v in under.values() for x in v] + unplaced:
        name, prompt = label.split(": ")
        assert f"> **{name}**" in md and f"> > {prompt}" in md
        assert f'<details class="agent" open><summary>{name}' in page


def test_in_the_page_a_sub_agent_sits_inside_its_call() -> None:
    agents = dict(_parse(export.to_html(DATA / "reader/layout_new/session.jsonl")).agents)
    # Each linked sub-agent is inside a div.call; the unlinked one is not.
    assert "call" in agents["sub-agent aaa"] and "call" in agents["sub-agent bbb"]
    assert "call" not in agents["sub-agent ccc"]


# ---- HTML: escaped, self-contained ----------------------------------------------------------------


class _Page(HTMLParser):
    """Records the tags, the text of script and style, and for each sub-agent's summary the classes of the
    elements it is inside."""

    VOID = {"meta", "input", "br", "img", "hr", "link"}

    def __init__(self) -> None:
        super().__init__()
        self.tags: list[tuple[str, dict[str, str | None]]] = []
        self.data: dict[str, list[str]] = {"script": [], "style": []}
        self.agents: list[tuple[str, list[str]]] = []
        self.stack: list[tuple[str, str]] = []
        self._open: str | None = None
        self._in_agent_summary = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.tags.append((tag, dict(attrs)))
        self._open = tag if tag in self.data else None
        if tag not in self.VOID:
            self._in_agent_summary = tag == "summary" and bool(self.stack) and self.stack[-1][1] == "agent"
            self.stack.append((tag, dict(attrs).get("class") or ""))

    def handle_endtag(self, tag: str) -> None:
        self._open = None
        while self.stack and self.stack.pop()[0] != tag:
            pass

    def handle_data(self, data: str) -> None:
        if self._open:
            self.data[self._open].append(data)
        if self._in_agent_summary:
            self.agents.append((data.split(" · ")[0], [c for _, cls in self.stack[:-2] for c in cls.split()]))
            self._in_agent_summary = False


def _parse(page: str) -> _Page:
    parsed = _Page()
    parsed.feed(page)
    return parsed


@pytest.mark.parametrize("redact", [False, True], ids=["plain", "redacted"])
def test_log_text_cannot_add_markup_or_script_to_the_page(redact: bool) -> None:
    page = _parse(export.to_html(BLOCKS, redact=redact))
    names = [t for t, _ in page.tags]
    assert names.count("script") == 1 and "b" not in names  # only the page's own script; <b> from the title is text
    for tag, attrs in page.tags:
        assert not any(k.startswith("on") for k in attrs), tag
        for key in ("href", "src", "action"):
            value = (attrs.get(key) or "").strip().lower()
            assert not value.startswith(("javascript:", "data:", "vbscript:")), (tag, key, value)
    text = export.to_html(BLOCKS)
    for escaped in ("&lt;script&gt;alert('prompt')&lt;/script&gt;", "&lt;/pre&gt;&lt;script&gt;alert('result')",
                    "print('&lt;done&gt;')", "Parser fixes &lt;b&gt;bold&lt;/b&gt;"):  # fmt: skip
        assert escaped in text


def _policy(page: str) -> dict[str, list[str]]:
    content = re.search(r'http-equiv="Content-Security-Policy" content="([^"]*)"', page)
    assert content is not None
    return {d.split()[0]: d.split()[1:] for d in content.group(1).split("; ")}


def _sha(text: str) -> str:
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def test_the_page_fetches_nothing_and_runs_only_its_own_script() -> None:
    page = export.to_html(EXAMPLES / "-home-dev-projects-app" / "ba449eb1-bba2-4cc1-b0fb-33a342cf9548.jsonl")
    parsed = _parse(page)
    assert not any(t in ("link", "img", "iframe", "object", "embed") for t, _ in parsed.tags)
    assert not any("src" in attrs for _, attrs in parsed.tags)
    (script,), (style,) = parsed.data["script"], parsed.data["style"]
    assert "url(" not in style and "@import" not in style
    policy = _policy(page)
    assert policy["default-src"] == ["'none'"]
    assert policy["script-src"] == [_sha(script)] and policy["style-src"] == [_sha(style)]


# ---- JSON Lines -----------------------------------------------------------------------------------


def _jsonl(path: Path, **kw: Any) -> list[dict[str, Any]]:
    return [json.loads(line) for line in export.to_jsonl(path, **kw).splitlines()]


@pytest.mark.parametrize(
    "fixture",
    ["export/every_block.jsonl", "reader/every_type.jsonl", "reader/problems.jsonl", "reader/layout_new/session.jsonl",
     "reader/streamed.jsonl"],
    ids=["blocks", "types", "problems", "sub-agents", "streamed"],
)  # fmt: skip
def test_json_lines_hold_every_record_problem_and_reply(fixture: str) -> None:
    objs = _jsonl(DATA / fixture)
    for obj in objs:
        schema_check(obj, "export-jsonl")
    t = kestro_sdk.read(DATA / fixture)
    for agent, transcript in [(None, t)] + [(s.agent_id, s) for s in t.subagents]:
        mine = [o for o in objs if o["agent_id"] == agent]
        assert [o["line"] for o in mine if "line" in o] == [r.line for r in transcript.records]
        assert [(o["line"], o["reason"]) for o in mine if o["kind"] == "problem"] == transcript.problems
        replies = [o for o in mine if o["kind"] == "reply"]
        assert [(r["message_id"], r["output_tokens"]) for r in replies] == [
            (r.message_id, r.output_tokens) for r in transcript.replies
        ]
    assert [o["agent_id"] for o in objs if o["kind"] == "session"] == [None] + [s.agent_id for s in t.subagents]


def test_json_lines_keep_unknown_blocks_and_records_as_logged() -> None:
    objs = _jsonl(BLOCKS)
    raw_lines = [json.loads(line) for line in BLOCKS.read_text().splitlines() if line.endswith("}")]
    by_line = {o["line"]: o for o in objs if "line" in o}
    assert by_line[11]["raw"] == raw_lines[10]  # the record of an unknown type
    assert by_line[5]["content"][1] == {"type": "server_tool_use", "id": "srv_1", "name": "web_search",
                                        "input": {"query": "parser edge cases"}}  # fmt: skip


# ---- Redaction --------------------------------------------------------------------------------------

SECRETS = EXPORT / "secrets.jsonl"
# The secret in each tool result of the fixture, and what is kept around it.
REDACTED = [
    ("private key", "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun", "private key:"),
    ("cut private key", "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ", "cut private key:"),
    ("password in URL", "Hunter2secret", "postgres://app:[REDACTED]@db.internal:5432/app"),
    ("api key", "sk-proj-4fGh7Jk9LmN0pQ2rS5tU8vW1xY", "export KEY_VALUE=[REDACTED]"),
    ("access key id", "AKIAIOSFODNN7EXAMPLE", "aws_access_key_id [REDACTED]"),
    ("code host token", "ghp_16C7e42F292c6912E7710c838347Ae178B4a", "code host token:"),
    ("chat token", "xoxb-2634759203-1234567890-AbCdEfGhIjKlMnOp", "chat token:"),
    ("cloud api key", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe", "cloud api key:"),
    ("payment key", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "payment key:"),
    ("json web token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0", "json web token:"),
    ("bearer token", "abcdef0123456789ABCDEFxyz", "Authorization: Bearer [REDACTED]"),
    ("quoted assignment", "s3cr3t-Value", '"client_secret": "[REDACTED]"'),
    ("environment assignment", "correcthorsebattery", "DATABASE_PASSWORD=[REDACTED]"),
    ("assignment", "a1b2c3d4e5f6g7h8", "api_key: [REDACTED]"),
]
# Text of the same fixture that looks a little like a secret and must stay.
KEPT = [
    "the token count is 12345 and output_tokens: 4096",
    "token = self.token",
    "commit 3f786850e387550fdab836ed7e6dc881de23001b",
    "id 00000000-0000-4000-8000-000000000001",
    "sk-short",
    "https://example.org/path:8080/x",
    "password policy: at least twelve characters",
]
FORMATS = {
    "md": lambda **kw: export.to_markdown(SECRETS, **kw),
    "html": lambda **kw: export.to_html(SECRETS, **kw),
    "jsonl": lambda **kw: "\n".join(str(o) for o in _jsonl(SECRETS, **kw)),
}


@pytest.fixture(scope="module")
def outputs() -> dict[tuple[str, bool], str]:
    return {(fmt, redact): make(redact=redact) for fmt, make in FORMATS.items() for redact in (False, True)}


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(("kind", "secret", "kept"), REDACTED, ids=[r[0] for r in REDACTED])
def test_redaction_hides_each_kind_of_secret(
    outputs: dict[tuple[str, bool], str], fmt: str, kind: str, secret: str, kept: str
) -> None:
    assert secret in outputs[fmt, False]
    assert secret not in outputs[fmt, True]
    if fmt != "html":  # the page escapes quotes differently; the other forms show the text as it is
        assert kept in outputs[fmt, True]


@pytest.mark.parametrize("fmt", FORMATS)
def test_redaction_keeps_near_misses_and_writes_the_home_as_a_tilde(
    outputs: dict[tuple[str, bool], str], fmt: str
) -> None:
    text = outputs[fmt, True]
    for phrase in KEPT:
        assert phrase in text
    assert "/home/ann" not in text and "~/work/app/secret_0.txt" in text
    assert text.count(MARKER) >= len(REDACTED)


@pytest.mark.parametrize(
    ("homes", "text", "expected"),
    [
        (["/home/ann"], "cd /home/ann/app && ls /home/ann", "cd ~/app && ls ~"),
        (["/home/ann"], "/home/anna/app stays", "/home/anna/app stays"),
        (["/home/ann", "/home/ann-lee"], "/home/ann-lee/x", "~/x"),
        (["/Users/bo"], 'open("/Users/bo/notes.txt")', 'open("~/notes.txt")'),
        ([], "/home/ann/app", "/home/ann/app"),
    ],
    ids=["paths", "longer-name-kept", "longest-first", "quoted", "none"],
)
def test_home_folders_become_a_tilde(homes: list[str], text: str, expected: str) -> None:
    assert Redactor(sorted(homes, key=len, reverse=True))(text) == expected


def test_homes_come_from_the_logged_working_folders() -> None:
    found = home_folders(["/home/ann/work/app", "/Users/bo/x", "/srv/app", None, "/root/y"])
    assert {"/home/ann", "/Users/bo", "/root"} <= set(found) and "/srv" not in found
    assert found == sorted(found, key=len, reverse=True)


def test_redacting_json_values_touches_every_string_and_nothing_else() -> None:
    value = {"a": ["sk-proj-4fGh7Jk9LmN0pQ2rS5tU8vW1xY", 12345, None, {"b": "/home/ann/x"}], "n": 1.5, "t": True}
    assert Redactor(["/home/ann"]).json(value) == {"a": [MARKER, 12345, None, {"b": "~/x"}], "n": 1.5, "t": True}
    deep: Any = "sk-proj-4fGh7Jk9LmN0pQ2rS5tU8vW1xY"
    for _ in range(100_000):  # deeper than any recursion limit
        deep = [deep]
    out = Redactor().json(deep)
    for _ in range(100_000):
        out = out[0]
    assert out == MARKER


# ---- Whole projects ---------------------------------------------------------------------------------


def _days(project: Path) -> list[str]:
    """The UTC days with replies in a project's logs, by a plain count over the raw lines."""
    days = set()
    for log in project.glob("*.jsonl"):
        for line in log.read_text().splitlines():
            obj = json.loads(line)
            if obj.get("type") == "assistant" and "usage" in obj.get("message", {}):
                days.add(obj["timestamp"][:10])
    return sorted(days)


def test_html_export_writes_a_page_per_session_and_an_index_per_project(tmp_path: Path) -> None:
    result = export.export(export.session_files([EXAMPLES]), tmp_path, "html")
    logs = sorted(EXAMPLES.glob("*/*.jsonl"))
    assert sorted(p.relative_to(tmp_path) for p in result.files) == sorted(
        Path(p.parent.name) / (p.stem + ".html") for p in logs
    )
    assert sorted(p.relative_to(tmp_path) for p in result.indexes) == [
        Path("-home-dev-projects-app/index.html"), Path("-home-dev-projects-orders-api/index.html")
    ]  # fmt: skip
    for project in EXAMPLES.iterdir():
        index = (tmp_path / project.name / "index.html").read_text()
        bars = re.findall(r'<rect class="bar"[^>]* data-day="([0-9-]+)"', index)
        assert bars == _days(project)
        links = re.findall(r'<a href="([^"]+)">', index)
        assert sorted(links) == sorted(log.stem + ".html" for log in project.glob("*.jsonl"))


def test_a_second_export_gives_the_same_files(tmp_path: Path) -> None:
    first = export.export(export.session_files([EXAMPLES]), tmp_path, "md")
    before = {p: p.read_bytes() for p in first.files}
    second = export.export(export.session_files([EXAMPLES]), tmp_path, "md")
    assert {p: p.read_bytes() for p in second.files} == before
    assert not list(tmp_path.rglob("*.tmp"))


@pytest.mark.parametrize(
    ("since", "until", "count"),
    [(None, None, 6), ("2025-06-23", None, 4), (None, "2025-06-23", 2), ("2025-06-22T23:00:00", "2025-06-23", 1),
     ("2030-01-01", None, 0)],
    ids=["all", "since", "until", "window", "none"],
)  # fmt: skip
def test_export_keeps_the_sessions_active_in_the_range(
    tmp_path: Path, since: str | None, until: str | None, count: int
) -> None:
    def utc(text: str | None) -> dt.datetime | None:
        return None if text is None else dt.datetime.fromisoformat(text).replace(tzinfo=dt.UTC)

    # The logs' modification times say nothing here: a copy is written now.
    result = export.export(export.session_files([EXAMPLES]), tmp_path, "jsonl", since=utc(since), until=utc(until))
    active = []
    for f in export.session_files([EXAMPLES]):
        t = kestro_sdk.read(f.path)
        start, end = view.parse_time(t.started), view.parse_time(t.ended)
        assert start is not None and end is not None
        s, u = utc(since), utc(until)
        if (s is None or end >= s) and (u is None or start < u):
            active.append(f.session_id)
    assert len(active) == count
    assert sorted(p.stem for p in result.files) == sorted(active)


def test_the_daily_chart_has_one_bar_per_day_in_the_time_zone() -> None:
    points = [("2025-06-01T23:30:00Z", 10, 1.0), ("2025-06-02T00:30:00Z", 20, None), ("2025-06-03T12:00:00Z", 5, 0.5)]
    utc = html_export.daily(points)
    assert [(d.day.isoformat(), d.tokens, d.cost_usd) for d in utc] == [
        ("2025-06-01", 10, 1.0), ("2025-06-02", 20, 0.0), ("2025-06-03", 5, 0.5)
    ]  # fmt: skip
    from zoneinfo import ZoneInfo

    berlin = html_export.daily(points, ZoneInfo("Europe/Berlin"))
    assert [(d.day.isoformat(), d.tokens) for d in berlin] == [("2025-06-02", 30), ("2025-06-03", 5)]
    assert html_export.chart(berlin).count('<rect class="bar"') == 2


# ---- The Markdown shortcut agrees with the Markdown renderer --------------------------------------

SHORTCUT_CASES = [
    ("plain", "Just words.", True), ("paragraphs", "One.\n\nTwo\nlines.\n\n\nThree.", True),
    ("code spans", 'Use `a < b && "c"` then `x`.', True), ("spaced span", "Call ` f() ` now", True),
    ("quotes", 'He said "done".', True), ("indented continuation", "first\n   second", True),
    ("blank line of spaces", "a\n   \nb", True), ("emphasis", "a *b* c", False),
    ("snake outside code", "the config_id field", False), ("double backticks", "``a`b``", False),
    ("link", "[x](https://example.org)", False), ("entity", "AT&amp;T", False), ("raw html", "<b>bold</b>", False),
    ("heading", "# Title", False), ("list", "- a\n- b", False), ("numbered", "1. a", False),
    ("hard break", "a  \nb", False), ("code block", "    indented code", False),
]  # fmt: skip


@pytest.mark.parametrize(("text", "short"), [c[1:] for c in SHORTCUT_CASES], ids=[c[0] for c in SHORTCUT_CASES])
def test_the_plain_text_shortcut_is_taken_only_where_it_agrees(text: str, short: bool) -> None:
    fast = html_export._plain_html(text)
    assert (fast is not None) is short
    if fast is not None:
        assert fast == html_export._markdown().render(text)


def test_the_shortcut_agrees_on_every_reply_of_the_sample_logs() -> None:
    taken = 0
    for log in EXAMPLES.glob("*/*.jsonl"):
        for m in kestro_sdk.read(log).messages:
            for b in m.content:
                if b.type == "text":
                    fast = html_export._plain_html(b.text)
                    if fast is not None:
                        taken += 1
                        assert fast == html_export._markdown().render(b.text)
    assert taken > 50  # the shortcut is in use, not only defined
