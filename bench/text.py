#!/usr/bin/env python3
"""Text search benchmark: lorqdb's BM25 keyword search against bm25s and tantivy, and its hybrid
search.

Three parts (--parts, default all):

  quality  nDCG@10 and recall@100 of lorqdb, bm25s and tantivy on the classic relevance sets
           cranfield, cisi, cacm and lisa (../shared/data); documents = title + abstract, queries
           = the query texts; only queries with at least one relevant document count.
  speed    indexing throughput (documents/s, the commit included) and single-thread queries/s
           with k = 10 (one query per call from a Python loop; the libraries take turns in
           rounds) on 20 Newsgroups (bodies of the 18,846 posts; queries = the first 2,000
           distinct Subject lines of the test split, "Re:" removed) and Reuters-21578 (the
           19,043 article bodies; queries = the first 2,000 distinct titles).
  hybrid   nDCG@10 on 20 Newsgroups with the MiniLM vectors of ../shared/data/20ng-minilm: one
           lorqdb database holds the 11,314 training posts' vectors and bodies; the 1,000 query
           posts are searched by vector alone (search), by text alone (search_text) and by both
           (search_hybrid, default alpha and rrf_k, and alpha 0.3 / 0.7); a hit is relevant when
           it comes from the query's newsgroup.

Every library sees the same words. The texts are analysed in Python as lorqdb's analyser does:
split at every character that is not a letter or digit (re.findall(r"[^\\W_]+") on the
lower-cased text), tokens of 40 UTF-8 bytes or more dropped, no stemming, no stop words. bm25s
indexes these token lists; lorqdb and tantivy (its "default" tokenizer: split at non-alphanumeric
characters, tokens of 40 bytes or more dropped, lower-cased) index the raw texts. Queries are the
distinct tokens of the query text in order of first appearance, joined by spaces for lorqdb and
tantivy (so no query syntax character reaches either) and as a list for bm25s.

Results go to bench/results/text_quality.md, text_speed.md and text_hybrid.md, written only by a
complete run of a part (not with --quick, --libraries, --datasets or smaller query counts).

    python bench/text.py [--quick] [--parts quality,speed,hybrid] [--libraries lorqdb,bm25s]
"""

import gc
import html
import importlib.metadata
import math
import re
import shutil
import sys
import tarfile
import tempfile
import time
from pathlib import Path

# ann before NumPy: ann removes OpenBLAS overrides from the environment before NumPy loads.
from ann import environment_lines, timed_passes
import numpy as np  # noqa: I001 -- after ann, see above
from benchutil import (
    confine_cpus, doc_parser, load_average, parse_list, quick_defaults, repo_commit, run_facts)

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA_ROOT = REPO_ROOT.parent / "shared" / "data"
DEFAULT_RESULTS_DIR = REPO_ROOT / "bench" / "results"

PARTS = ("quality", "speed", "hybrid")
ALL_LIBRARIES = ("lorqdb", "lorqdb-disk", "bm25s", "tantivy", "tantivy-disk")
QUALITY_LIBRARIES = ("lorqdb", "bm25s", "tantivy")   # the disk variants rank the same
QUALITY_SETS = ("cranfield", "cisi", "cacm", "lisa")
SPEED_SETS = ("20newsgroups", "reuters21578")
HYBRID_QUERY_TEXTS = ("subject", "body")
HYBRID_ALPHAS = (0.3, 0.7)
BODY_WORDS = 32       # words of a body query: lorqdb scores every document that has any of them
PIP_NAMES = {"lorqdb": "lorqdb (./scripts/setup)", "lorqdb-disk": "lorqdb (./scripts/setup)",
             "bm25s": "bm25s", "tantivy": "tantivy", "tantivy-disk": "tantivy"}

K = 10                # results per query for nDCG and the speed runs
RECALL_DEPTH = 100    # results per query for recall
SPEED_QUERIES = 2000
BM25_K1, BM25_B = 1.2, 0.75
MAX_TOKEN_BYTES = 39  # longer tokens are dropped, as lorqdb's analyser does
DUMMY_VECTOR = [0.0, 0.0]
TANTIVY_HEAP = 256_000_000

TOKEN_RE = re.compile(r"[^\W_]+")


# --------------------------------------------------------------------------------------------
# Analysis


def analyse(text):
    """The tokens lorqdb's analyser makes of text: runs of letters and digits, lower-cased,
    those of 40 UTF-8 bytes or more left out."""
    return [t for t in TOKEN_RE.findall(text.lower())
            if len(t) <= MAX_TOKEN_BYTES and len(t.encode("utf-8")) <= MAX_TOKEN_BYTES]


class Query:
    """A query: its distinct tokens in order of first appearance, and the same joined by spaces
    (plain words only, so no query syntax character reaches lorqdb or tantivy)."""

    def __init__(self, qid, text):
        self.qid = qid
        self.source = text
        self.tokens = list(dict.fromkeys(analyse(text)))
        self.text = " ".join(self.tokens)


# --------------------------------------------------------------------------------------------
# Data: relevance sets


class Collection:
    """Documents (ids and texts), queries and, for the relevance sets, judgements
    {qid: {doc id: gain}} (gain > 0 is relevant)."""

    def __init__(self, name, doc_ids, texts, queries, qrels=None, description=""):
        self.name = name
        self.doc_ids = doc_ids
        self.texts = texts
        self.queries = queries
        self.qrels = qrels
        self.description = description
        self._tokens = None

    def tokens(self):
        if self._tokens is None:
            self._tokens = [analyse(t) for t in self.texts]
        return self._tokens


SMART_FIELD_RE = re.compile(r"^\.([A-Z])(?:\s+(.*))?$")


def read_smart(path, fields):
    """Records of a SMART-format file (".I id" then ".X" field lines): {id: text of the wanted
    fields, in file order}. Lines that only look like field markers inside a field count as
    markers, as in the file."""
    records, current, keep = {}, None, False
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\r\n")
            m = SMART_FIELD_RE.match(line)
            if m:
                if m.group(1) == "I":
                    current = (m.group(2) or "").strip()
                    if current:
                        records[current] = []
                    else:
                        current = None
                    keep = False
                else:
                    keep = current is not None and m.group(1) in fields
                continue
            if keep:
                records[current].append(line)
    return {key: "\n".join(lines).strip() for key, lines in records.items()}


def read_pairs(path, gain_of):
    """Judgement lines "qid docid [code ...]": {qid: {docid: gain}}, gain_of(fields) per line
    (0 = not relevant, left out)."""
    qrels = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 2:
                continue
            gain = gain_of(fields)
            if gain > 0:
                qrels.setdefault(str(int(fields[0])), {})[str(int(fields[1]))] = gain
    return qrels


def cranfield_gain(fields):
    # Codes 1 (complete answer) to 4 (minimum interest); -1 is not relevant.
    code = int(fields[2])
    return 5 - code if 1 <= code <= 4 else 0


# The SMART-format sets: folder, documents file, queries file, judgements file, gain of a
# judgement line, description; documents are their title and abstract (.T, .W), queries their
# .W text.
SMART_SETS = {
    "cranfield": ("cranfield", "cran.all.1400", "cran.qry", "cranqrel", cranfield_gain,
                  "Cranfield: 1,400 aeronautics abstracts (title + abstract), 225 queries; graded "
                  "judgements, codes 1 (complete answer) to 4 (minimum interest) as gains 4 to 1, "
                  "-1 not relevant"),
    "cisi": ("cisi", "CISI.ALL", "CISI.QRY", "CISI.REL", lambda fields: 1,
             "CISI: 1,460 library-science abstracts (title + abstract), queries = their .W text; "
             "binary judgements"),
    "cacm": ("cacm", "cacm.all", "query.text", "qrels.text", lambda fields: 1,
             "CACM: 3,204 titles with their abstracts where there is one, queries = their .W "
             "text; binary judgements"),
}


def load_smart(name, root):
    folder, docs_file, queries_file, qrels_file, gain_of, description = SMART_SETS[name]
    folder = root / folder
    docs = read_smart(folder / docs_file, "TW")
    # cacm's query file ends with an empty record (".I 0"), which is no query.
    queries = {q: text for q, text in read_smart(folder / queries_file, "W").items() if text}
    if name == "cranfield":   # its judgements number the queries 1, 2, ... in file order
        queries = {str(i + 1): text for i, text in enumerate(queries.values())}
    return Collection(name, [str(int(d)) for d in docs], list(docs.values()),
                      [Query(str(int(q)), text) for q, text in queries.items()],
                      read_pairs(folder / qrels_file, gain_of), description)


LISA_DOC_RE = re.compile(r"^\s*Document\s+(\d+)\s*\n(.*)\Z", re.S)


def load_lisa(root):
    """The original archive, read in place: documents from the LISA0.001 ... files (separated by
    lines of asterisks), queries from LISA.QUE (each ended by '#'), judgements from LISARJ.NUM
    (numbers: query, count, that many document ids; repeated). LISA.REL holds the same lists
    but is damaged from query 21 on (its list cut short, the headers of queries 22 and 23
    missing)."""
    path = root / "lisa" / "lisa.tar.gz"
    with tarfile.open(path) as tar:
        read = {m.name: tar.extractfile(m).read().decode("latin-1").replace("\r\n", "\n")
                for m in tar.getmembers() if m.isfile()}
    # Documents 1998 to 2001 stand twice in the archive (kept once) and 1993 to 1997 not at all.
    doc_ids, texts, seen = [], [], set()
    for name in sorted(n for n in read if re.fullmatch(r"LISA\d\.\d+", n)):
        for chunk in re.split(r"\n\*{10,}\n?", read[name]):
            m = LISA_DOC_RE.match(chunk)
            doc_id = m and str(int(m.group(1)))
            if m and doc_id not in seen:
                seen.add(doc_id)
                doc_ids.append(doc_id)
                texts.append(m.group(2).strip())
    queries = []
    for chunk in read["LISA.QUE"].split("#"):
        lines = chunk.strip().split("\n", 1)
        if len(lines) == 2 and lines[0].strip().isdigit():
            queries.append(Query(str(int(lines[0])), lines[1]))
    numbers, qrels, i = read["LISARJ.NUM"].split(), {}, 0
    while i + 1 < len(numbers):
        count = int(numbers[i + 1])
        qrels[str(int(numbers[i]))] = {str(int(d)): 1 for d in numbers[i + 2:i + 2 + count]}
        i += 2 + count
    return Collection("lisa", doc_ids, texts, queries, qrels,
                      f"LISA: {len(texts):,} library-science abstracts (title + abstract) from "
                      f"the original archive (it lacks documents 1993 to 1997 and repeats 1998 "
                      f"to 2001), 35 queries; binary judgements (LISARJ.NUM)")


def load_quality_set(name, root):
    return load_lisa(root) if name == "lisa" else load_smart(name, root)


# --------------------------------------------------------------------------------------------
# Data: 20 Newsgroups and Reuters-21578


class Post:
    __slots__ = ("split", "group", "number", "subject", "body")

    def __init__(self, split, group, number, subject, body):
        self.split, self.group, self.number = split, group, number
        self.subject, self.body = subject, body

    @property
    def key(self):
        return f"{self.group}/{self.number}"


REPLY_RE = re.compile(r"^\s*(?:re\s*:\s*)+", re.I)


def read_20newsgroups(root):
    """Every post of the bydate archive, in archive order: latin-1, "\\r\\n" as "\\n", the header
    block (up to the first empty line) kept out of the body; body = the rest, stripped (as the
    20ng-minilm vectors were made). subject = the Subject header with leading "Re:"s removed."""
    path = root / "20newsgroups-bydate" / "20news-bydate.tar.gz"
    posts = []
    with tarfile.open(path) as tar:
        for member in tar:
            parts = member.name.split("/")
            if not member.isfile() or len(parts) != 3:
                continue
            raw = tar.extractfile(member).read().decode("latin-1").replace("\r\n", "\n")
            header, _, body = raw.partition("\n\n")
            subject = ""
            for line in header.split("\n"):
                if line.lower().startswith("subject:"):
                    subject = REPLY_RE.sub("", line[len("subject:"):]).strip()
                    break
            split = parts[0].rsplit("-", 1)[-1]
            posts.append(Post(split, parts[1], parts[2], subject, body.strip()))
    return posts


def distinct_queries(texts, limit):
    """The first `limit` texts with at least one token whose query (distinct tokens) was not
    seen before."""
    queries, seen = [], set()
    for text in texts:
        q = Query(str(len(queries)), text)
        if q.tokens and q.text not in seen:
            seen.add(q.text)
            queries.append(q)
            if len(queries) == limit:
                break
    return queries


def load_20newsgroups_speed(root, query_limit):
    posts = read_20newsgroups(root)
    queries = distinct_queries((p.subject for p in posts if p.split == "test"), query_limit)
    return Collection("20newsgroups", [str(i) for i in range(len(posts))],
                      [p.body for p in posts], queries, description=(
                          f"20 Newsgroups (bydate): the bodies of all {len(posts):,} posts "
                          f"(headers left out); queries = the first {len(queries):,} distinct "
                          f"non-empty Subject lines of the test split, \"Re:\" removed"))


REUTERS_RE = re.compile(r"<REUTERS\b[^>]*\bNEWID=\"(\d+)\"[^>]*>(.*?)</REUTERS>", re.S)
TITLE_RE = re.compile(r"<TITLE>(.*?)</TITLE>", re.S)
BODY_RE = re.compile(r"<BODY>(.*?)</BODY>", re.S)


def load_reuters(root, query_limit):
    """Reuters-21578: documents = the <BODY> of every article that has one, queries = the
    first distinct <TITLE>s in file order; SGML entities decoded."""
    folder = root / "reuters21578"
    doc_ids, texts, titles = [], [], []
    for path in sorted(folder.glob("reut2-*.sgm")):
        for m in REUTERS_RE.finditer(path.read_text(encoding="latin-1")):
            title, body = TITLE_RE.search(m.group(2)), BODY_RE.search(m.group(2))
            if title:
                titles.append(html.unescape(title.group(1)))
            if body:
                doc_ids.append(m.group(1))
                texts.append(html.unescape(body.group(1)).strip())
    queries = distinct_queries(titles, query_limit)
    return Collection("reuters21578", doc_ids, texts, queries, description=(
        f"Reuters-21578: the bodies of the {len(texts):,} articles that have one; queries = "
        f"the first {len(queries):,} distinct non-empty titles"))


SPEED_LOADERS = {"20newsgroups": load_20newsgroups_speed, "reuters21578": load_reuters}


# --------------------------------------------------------------------------------------------
# Libraries. Each: items(collection) -> its input, made before the timing; build(collection,
# items) -> seconds to index every document (commit included); prepare(query) -> what its
# searcher takes; searcher(k) -> callable; ids(raw) -> document indexes, best first.


class TextLibrary:
    """What the libraries share: their module (ImportError when it is not installed), its
    version, and a temporary folder for an index on disk, removed by release()."""
    name = module = package = None

    def __init__(self, tmp_dir=None):
        self.mod = importlib.import_module(self.module)
        self.tmp_dir = tmp_dir
        self.folder = None

    def version(self):
        return importlib.metadata.version(self.package)

    def new_folder(self):
        self.folder = Path(tempfile.mkdtemp(prefix=f"text-{self.name}-", dir=self.tmp_dir))
        return self.folder

    def release(self):
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = None


class LorqdbText(TextLibrary):
    name = module = package = "lorqdb"
    config = ('`lorqdb.open(":memory:", dimensions=2)`, `set([{"id", "vector": [0.0, 0.0], '
              '"text"}, ...])` then `search_text("x", 1)` to publish the texts to the index; '
              '`search_text(query, k)`')
    db = None

    def open_db(self):
        return self.mod.open(":memory:", dimensions=len(DUMMY_VECTOR))

    def items(self, collection):
        return [{"id": str(i), "vector": DUMMY_VECTOR, "text": text}
                for i, text in enumerate(collection.texts)]

    def build(self, collection, items=None):
        """Times the write of every document and the commit the first search makes; `items`,
        made beforehand by items(), stay out of the timing."""
        self.release()
        items = items if items is not None else self.items(collection)
        gc.collect()
        t0 = time.perf_counter()
        self.db = self.open_db()
        written = self.db.set(items)
        self.db.search_text("x", 1)
        seconds = time.perf_counter() - t0
        # Word search is ready; the SQLite copy of a large batch (phrase queries, and the text
        # index's own durability) may still be committing in the background: flush() waits.
        self.db.flush()
        self.committed = time.perf_counter() - t0
        if written != len(items):
            raise RuntimeError(f"lorqdb set() wrote {written} of {len(items)} records")
        return seconds

    @staticmethod
    def prepare(query):
        return query.text

    def searcher(self, k):
        search = self.db.search_text
        return lambda q: search(q, k)

    @staticmethod
    def ids(raw):
        return [int(hit["id"]) for hit in raw]

    def release(self):
        if self.db is not None:
            self.db.close()
        self.db = None
        super().release()


class LorqdbDiskText(LorqdbText):
    name = "lorqdb-disk"
    config = ("the same on a database file in a temporary folder (set() returns once every "
              "item is durable in the database's log); all committed = until flush() has also "
              "written the database file")

    def open_db(self):
        return self.mod.open(str(self.new_folder() / "text.lorq"), dimensions=len(DUMMY_VECTOR))


class Bm25sText(TextLibrary):
    name = module = package = "bm25s"
    config = (f'`bm25s.BM25(method="lucene", k1={BM25_K1}, b={BM25_B})`, `index(token lists)` '
              f'(the Python tokens, made before the timing); `retrieve([tokens], k, '
              f'n_threads=1)`, hits scoring 0 (no query word) dropped')
    retriever = None

    def items(self, collection):
        return collection.tokens()

    def build(self, collection, items=None):
        self.release()
        tokens = items if items is not None else self.items(collection)
        gc.collect()
        t0 = time.perf_counter()
        retriever = self.mod.BM25(method="lucene", k1=BM25_K1, b=BM25_B)
        retriever.index(tokens, show_progress=False)
        seconds = time.perf_counter() - t0
        self.retriever, self.n = retriever, len(tokens)
        return seconds

    @staticmethod
    def prepare(query):
        return query.tokens

    def searcher(self, k):
        retrieve, k = self.retriever.retrieve, min(k, self.n)
        return lambda tokens: retrieve([tokens], k=k, n_threads=1, show_progress=False)

    @staticmethod
    def ids(raw):
        docs, scores = raw
        return [int(d) for d, s in zip(docs[0], scores[0]) if s > 0]

    def release(self):
        self.retriever = None
        super().release()


class TantivyText(TextLibrary):
    name = module = package = "tantivy"
    config = (f'schema: `id` (unsigned, stored) and `text` (`add_text_field("text", '
              f'tokenizer_name="default")`, not stored), index in RAM; one `writer(heap_size='
              f'{TANTIVY_HEAP // 1_000_000} MB, num_threads=1)`, `add_document` per document, '
              f'`commit()`, `reload()`; `searcher.search(index.parse_query(query, ["text"]), '
              f'k)` and the stored `id` of each hit')

    index = searcher_ = None

    def path(self):
        return None

    def items(self, collection):
        return None

    def build(self, collection, items=None):
        self.release()
        tantivy = self.mod
        builder = tantivy.SchemaBuilder()
        builder.add_unsigned_field("id", stored=True)
        builder.add_text_field("text", stored=False, tokenizer_name="default")
        schema = builder.build()
        gc.collect()
        t0 = time.perf_counter()
        path = self.path()
        index = tantivy.Index(schema, path=path) if path else tantivy.Index(schema)
        writer = index.writer(heap_size=TANTIVY_HEAP, num_threads=1)
        document = tantivy.Document
        for i, text in enumerate(collection.texts):
            writer.add_document(document(id=i, text=text))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        seconds = time.perf_counter() - t0
        self.index, self.searcher_ = index, index.searcher()
        return seconds

    @staticmethod
    def prepare(query):
        return query.text

    def searcher(self, k):
        parse, search, doc = self.index.parse_query, self.searcher_.search, self.searcher_.doc

        def run(text):
            hits = search(parse(text, ["text"]), k).hits
            return [doc(address)["id"][0] for _, address in hits]
        return run

    @staticmethod
    def ids(raw):
        return raw

    def release(self):
        self.index = self.searcher_ = None
        super().release()


class TantivyDiskText(TantivyText):
    name = "tantivy-disk"
    config = "the same with the index in a temporary folder"

    def path(self):
        return str(self.new_folder())


LIBRARY_CLASSES = {"lorqdb": LorqdbText, "lorqdb-disk": LorqdbDiskText, "bm25s": Bm25sText,
                   "tantivy": TantivyText, "tantivy-disk": TantivyDiskText}


def load_libraries(names, args, notes):
    libs = []
    for name in names:
        try:
            libs.append(LIBRARY_CLASSES[name](args.tmp_dir))
        except ImportError as e:
            notes.append(f"{name} skipped: not installed ({e}); pip install {PIP_NAMES[name]}")
            print(f"note: {notes[-1]}", flush=True)
    return libs


def run_queries(lib, queries, k):
    """One pass, one query per call: the doc indexes found per query, and the errors
    (query text, message) of the queries that raised."""
    search = lib.searcher(k)
    found, errors = [], []
    for q in queries:
        try:
            found.append(lib.ids(search(lib.prepare(q))))
        except Exception as e:  # noqa: BLE001 -- reported per query
            found.append([])
            errors.append((q.text, f"{type(e).__name__}: {e}"))
    return found, errors


def error_note(lib_name, what, errors, total):
    if not errors:
        return None
    text, message = errors[0]
    return (f"{lib_name} on {what}: {len(errors)} of {total} queries raised; first: "
            f"{message[:200]} (query: {text[:120]!r})")


def overlap(found, reference, k):
    """The mean share of the reference's top k (its hits, up to k) that are in the found top
    k; a query where the reference has no hit counts as 1."""
    values = []
    for x, y in zip(found, reference):
        x, y = set(x[:k]), set(y[:k])
        values.append(len(x & y) / len(y) if y else 1.0)
    return float(np.mean(values)) if values else float("nan")


# --------------------------------------------------------------------------------------------
# Quality


def ndcg(found, gains, k):
    """nDCG@k with linear gains and a log2(rank + 1) discount."""
    dcg = sum(gains.get(d, 0) / math.log2(i + 2) for i, d in enumerate(found[:k]))
    ideal = sorted(gains.values(), reverse=True)[:k]
    best = sum(g / math.log2(i + 2) for i, g in enumerate(ideal))
    return dcg / best if best > 0 else 0.0


def recall(found, gains, depth):
    relevant = {d for d, g in gains.items() if g > 0}
    return len(relevant & set(found[:depth])) / len(relevant) if relevant else 0.0


def measure_quality(collection, libs, notes):
    judged = [q for q in collection.queries if collection.qrels.get(q.qid)]
    unjudged = len(collection.queries) - len(judged)
    index_of = {d: i for i, d in enumerate(collection.doc_ids)}
    missing = {d for q in judged for d in collection.qrels[q.qid] if d not in index_of}
    if missing:
        notes.append(f"{collection.name}: {len(missing)} judged document id(s) not among the "
                     f"documents (e.g. {sorted(missing)[:5]})")
    rows, found_by = [], {}
    for lib in libs:
        lib.build(collection)
        found, errors = run_queries(lib, judged, RECALL_DEPTH)
        lib.release()
        note = error_note(lib.name, collection.name, errors, len(judged))
        if note:
            notes.append(note)
        found = [[collection.doc_ids[i] for i in f] for f in found]
        found_by[lib.name] = found
        qrels = [collection.qrels[q.qid] for q in judged]
        rows.append({"library": lib.name,
                     "ndcg": float(np.mean([ndcg(f, g, K) for f, g in zip(found, qrels)])),
                     "recall": float(np.mean([recall(f, g, RECALL_DEPTH)
                                              for f, g in zip(found, qrels)])),
                     "empty": sum(1 for f in found if not f), "errors": len(errors)})
        print(f"{collection.name:<10} {lib.name:<8} nDCG@{K} {rows[-1]['ndcg']:.4f}  "
              f"recall@{RECALL_DEPTH} {rows[-1]['recall']:.4f}", flush=True)
    reference = found_by.get("bm25s")
    for row in rows:
        row["overlap"] = (overlap(found_by[row["library"]], reference, K)
                          if reference is not None else None)
    return {"rows": rows, "judged": len(judged), "unjudged": unjudged,
            "documents": len(collection.doc_ids)}


def quality_report(results, env, versions, notes):
    lines = report_head(
        "Text search quality: lorqdb, bm25s and tantivy on classic relevance sets",
        f"- metrics: nDCG@{K} (linear gains, log2(rank + 1) discount; graded gains where the set "
        f"has them, else binary) and recall@{RECALL_DEPTH} (binary: every judged document with "
        f"a gain above 0 is relevant), averaged over the queries that have at least one "
        f"relevant document; each library is asked for its top {RECALL_DEPTH}",
        results["libraries"], env, versions)
    for name, result in results["sets"].items():
        lines.append(f"## {name}")
        lines.append("")
        lines.append(f"{result['description']}. {result['documents']:,} documents; "
                     f"{result['judged']} judged queries"
                     + (f" ({result['unjudged']} without judgements left out)"
                        if result["unjudged"] else "") + ".")
        lines.append("")
        lines.append(f"| library | nDCG@{K} | recall@{RECALL_DEPTH} | top-{K} overlap with "
                     f"bm25s | queries with no hit |")
        lines.append("|---|---:|---:|---:|---:|")
        for row in result["rows"]:
            ov = "-" if row["overlap"] is None else f"{row['overlap']:.3f}"
            lines.append(f"| {row['library']} | {row['ndcg']:.4f} | {row['recall']:.4f} | "
                         f"{ov} | {row['empty']} |")
        lines.append("")
    lines.extend(overlap_lines())
    lines.extend(notes_lines(notes))
    return "\n".join(lines) + "\n"


def run_quality(args, libs, env, notes):
    results = {"libraries": libs, "sets": {}}
    for name in args.sets_quality:
        try:
            collection = load_quality_set(name, args.data_root)
        except (OSError, KeyError, ValueError) as e:
            notes.append(f"{name} skipped: {type(e).__name__}: {e}")
            print(f"note: {notes[-1]}", flush=True)
            continue
        if args.quick:
            collection.queries = collection.queries[:args.quick_queries]
        print(f"\n=== quality {name}: {len(collection.doc_ids):,} documents, "
              f"{len(collection.queries)} queries", flush=True)
        result = measure_quality(collection, libs, notes)
        result["description"] = collection.description
        results["sets"][name] = result
    return results


# --------------------------------------------------------------------------------------------
# Speed


def measure_speed(collection, libs, args, notes):
    n = len(collection.doc_ids)
    t0 = time.perf_counter()
    collection.tokens()
    tokenise_seconds = time.perf_counter() - t0
    t0 = time.perf_counter()
    for q in collection.queries:
        Query(q.qid, q.source)
    query_tokenise = (time.perf_counter() - t0) / max(1, len(collection.queries))
    print(f"tokenised {n:,} documents in Python: {tokenise_seconds:.1f} s", flush=True)

    # Builds: each library builds --build-repeats times, the libraries taking turns; the
    # fastest is reported, with the slowest beside it. The last build of each stays for the
    # queries, so all are held at once.
    build, committed = {}, {}
    items = {lib.name: lib.items(collection) for lib in libs}
    for repeat in range(args.build_repeats):
        for lib in libs:
            seconds = lib.build(collection, items[lib.name])
            build.setdefault(lib.name, []).append(seconds)
            committed.setdefault(lib.name, []).append(getattr(lib, "committed", seconds))
            print(f"build {lib.name:<13} {seconds:8.2f} s  {n / seconds:10,.0f} docs/s",
                  flush=True)
    items = None

    prepared = {lib.name: [lib.prepare(q) for q in collection.queries] for lib in libs}
    found, checks = {}, {}
    for lib in libs:
        found[lib.name], errors = run_queries(lib, collection.queries, K)
        note = error_note(lib.name, collection.name, errors, len(collection.queries))
        if note:
            notes.append(note)
            print(f"note: {note}", flush=True)
        checks[lib.name] = errors
    qps, cpu = {}, {}
    for round_ in range(args.rounds):
        for lib in libs:
            if checks[lib.name]:
                continue   # a library whose queries raise is not timed
            value, ratio = timed_passes(lib.searcher(K), prepared[lib.name], args.min_time)
            qps[lib.name] = max(qps.get(lib.name, 0.0), value)
            cpu[lib.name] = max(cpu.get(lib.name, 0.0), ratio)
        print(f"timing round {round_ + 1}/{args.rounds}: " + ", ".join(
            f"{name} {value:,.0f} QPS" for name, value in qps.items()), flush=True)
    for lib in libs:
        lib.release()
    gc.collect()

    reference = found.get("bm25s")
    rows = []
    for lib in libs:
        f = found[lib.name]
        rows.append({"library": lib.name, "build": min(build[lib.name]),
                     "committed": min(committed[lib.name]),
                     "slowest": max(build[lib.name]), "qps": qps.get(lib.name),
                     "cpu": cpu.get(lib.name),
                     "short": sum(1 for x in f if len(x) < K),
                     "overlap": overlap(f, reference, K) if reference is not None else None})
    for name, ratio in cpu.items():
        if ratio > 1.3:
            notes.append(f"{collection.name} {name}: process CPU time was {ratio:.2f}x wall time "
                         f"during single-query timing (more than one core busy)")
    return {"rows": rows, "documents": n, "queries": len(collection.queries),
            "tokenise": tokenise_seconds, "query_tokenise": query_tokenise,
            "description": collection.description,
            "mean_query_tokens": float(np.mean([len(q.tokens) for q in collection.queries]))}


def speed_report(results, env, versions, notes, args):
    lines = report_head(
        "Text search speed: lorqdb, bm25s and tantivy",
        f"- indexing: every document written and committed, fastest of {args.build_repeats} "
        f"build(s), the libraries taking turns; queries: k = {K}, one query per call from a "
        f"Python loop on one thread, best of {args.rounds} round(s) of >= {args.min_time} s "
        f"per library (at least one pass over the queries), the libraries taking turns in each "
        f"round", results["libraries"], env, versions)
    for name, result in results["sets"].items():
        n = result["documents"]
        lines.append(f"## {name}")
        lines.append("")
        lines.append(f"{result['description']}; {result['mean_query_tokens']:.1f} distinct "
                     f"words per query on average.")
        lines.append("")
        lines.append(f"| library | index s | docs/s | slowest build s | all committed s | "
                     f"QPS (k = {K}) | ms / query | top-{K} overlap with bm25s | "
                     f"queries with < {K} hits |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for row in result["rows"]:
            q = row["qps"]
            ov = "-" if row["overlap"] is None else f"{row['overlap']:.3f}"
            lines.append(f"| {row['library']} | {row['build']:.2f} | {n / row['build']:,.0f} | "
                         f"{row['slowest']:.2f} | {row['committed']:.2f} | "
                         f"{'-' if not q else f'{q:,.0f}'} | "
                         f"{'-' if not q else f'{1000 / q:.3f}'} | {ov} | {row['short']} |")
        lines.append("")
        lines.append(f"The Python tokenisation that bm25s is given ready made took "
                     f"{result['tokenise']:.2f} s for the {n:,} documents (bm25s with it: "
                     f"{bm25s_with_tokens(result):s}) and "
                     f"{result['query_tokenise'] * 1e6:.0f} us per query; neither is in the "
                     f"bm25s rows.")
        lines.append("")
    lines.append("Index s: until the library answers word queries over every document. For lorqdb "
                 "that is when the first search_text returns; a large batch's SQLite FTS5 copy "
                 "(phrase queries, and the text index's own durability) is still being committed "
                 "then, on a second thread. All committed s: until flush() has waited for it too "
                 "(fastest build); the other libraries have nothing left to do.")
    lines.append("")
    lines.extend(overlap_lines())
    lines.extend(notes_lines(notes))
    return "\n".join(lines) + "\n"


def bm25s_with_tokens(result):
    row = next((r for r in result["rows"] if r["library"] == "bm25s"), None)
    if row is None:
        return "not run"
    return f"{result['documents'] / (row['build'] + result['tokenise']):,.0f} docs/s"


def run_speed(args, libs, env, notes):
    results = {"libraries": libs, "sets": {}}
    for name in args.sets_speed:
        try:
            collection = SPEED_LOADERS[name](args.data_root, args.speed_queries)
        except (OSError, ValueError) as e:
            notes.append(f"{name} skipped: {type(e).__name__}: {e}")
            print(f"note: {notes[-1]}", flush=True)
            continue
        if args.quick:
            keep = args.quick_docs
            collection.doc_ids = collection.doc_ids[:keep]
            collection.texts = collection.texts[:keep]
        print(f"\n=== speed {name}: {len(collection.doc_ids):,} documents, "
              f"{len(collection.queries):,} queries", flush=True)
        results["sets"][name] = measure_speed(collection, libs, args, notes)
    return results


# --------------------------------------------------------------------------------------------
# Hybrid


def read_meta(path):
    import json
    with open(path) as f:
        return [json.loads(line) for line in f]


def load_hybrid(root):
    """The 20ng-minilm vectors with the posts they were made from (rows map to posts through
    the "id" of each _meta.jsonl line, "<group>/<file number>")."""
    folder = root / "20ng-minilm"
    base = np.load(folder / "base.npy")
    queries = np.load(folder / "queries.npy")
    base_meta = read_meta(folder / "base_meta.jsonl")
    query_meta = read_meta(folder / "queries_meta.jsonl")
    if len(base) != len(base_meta) or len(queries) != len(query_meta):
        raise ValueError("rows and _meta.jsonl lines differ in number")
    posts = {(p.split, p.key): p for p in read_20newsgroups(root)}
    base_posts = [posts[m["split"], m["id"]] for m in base_meta]
    query_posts = [posts[m["split"], m["id"]] for m in query_meta]
    for meta, post in zip(base_meta + query_meta, base_posts + query_posts):
        if meta["group"] != post.group or meta.get("chars", len(post.body)) != len(post.body):
            raise ValueError(f"{meta['id']}: the post read here is not the one embedded "
                             f"({meta.get('chars')} characters, read {len(post.body)})")
    return base, queries, base_posts, query_posts


def body_query(qid, body, words):
    """A query of the first `words` distinct words of a post's body (all with 0)."""
    q = Query(qid, body)
    if words:
        q.tokens = q.tokens[:words]
        q.text = " ".join(q.tokens)
    return q


def label_ndcg(found_groups, group, k):
    """nDCG@k with binary gains (a hit from the query's group); every group has at least k
    posts in the base, so the ideal ranking is k relevant hits."""
    dcg = sum(1.0 / math.log2(i + 2) for i, g in enumerate(found_groups[:k]) if g == group)
    return dcg / sum(1.0 / math.log2(i + 2) for i in range(k))


def measure_hybrid(args, notes):
    import lorqdb
    base, vectors, base_posts, query_posts = load_hybrid(args.data_root)
    if args.quick:   # every n-th post, so that every group stays
        step = max(1, len(base_posts) // args.quick_docs)
        base, base_posts = base[::step], base_posts[::step]
        step = max(1, len(query_posts) // args.speed_queries)
        vectors, query_posts = vectors[::step], query_posts[::step]
    group_of = {p.key: p.group for p in base_posts}
    counts = {}
    for p in base_posts:
        counts[p.group] = counts.get(p.group, 0) + 1
    if min(counts.values()) < K:
        notes.append(f"hybrid: a group has fewer than {K} posts in the base; its queries' ideal "
                     f"nDCG is out of reach")
    items = [{"id": p.key, "vector": row, "text": p.body} for p, row in zip(base_posts, base)]
    gc.collect()
    t0 = time.perf_counter()
    db = lorqdb.open(":memory:", dimensions=base.shape[1])
    db.set(items)
    db.search_text("x", 1)
    build_seconds = time.perf_counter() - t0
    items = None
    print(f"hybrid: {len(base_posts):,} posts with vectors and texts written in "
          f"{build_seconds:.1f} s", flush=True)

    query_texts = {"subject": [Query(str(i), p.subject) for i, p in enumerate(query_posts)],
                   "body": [body_query(str(i), p.body, args.body_words)
                            for i, p in enumerate(query_posts)]}
    query_vectors = [np.ascontiguousarray(v, dtype=np.float32) for v in vectors]
    groups = [p.group for p in query_posts]

    def run(label, call, inputs):
        found, errors = [], []
        t0 = time.perf_counter()
        for x in inputs:
            try:
                found.append([group_of[h["id"]] for h in call(*x)])
            except Exception as e:  # noqa: BLE001 -- reported
                found.append([])
                errors.append(f"{type(e).__name__}: {e}")
        seconds = time.perf_counter() - t0
        if errors:
            notes.append(f"hybrid {label}: {len(errors)} of {len(inputs)} queries raised; "
                         f"first: {errors[0][:200]}")
            print(f"note: {notes[-1]}", flush=True)
        score = float(np.mean([label_ndcg(f, g, K) for f, g in zip(found, groups)]))
        precision = float(np.mean([sum(1 for x in f[:K] if x == g) / K
                                   for f, g in zip(found, groups)]))
        row = {"method": label, "ndcg": score, "precision": precision,
               "ms": 1000 * seconds / len(inputs),
               "short": sum(1 for f in found if len(f) < K), "errors": len(errors)}
        print(f"hybrid {label:<40} nDCG@{K} {score:.4f}  P@{K} {precision:.4f}  "
              f"{row['ms']:.2f} ms/query", flush=True)
        return row

    rows = [run("dense: search(vector, 10)", db.search,
                [(v, K) for v in query_vectors])]
    for variant in args.hybrid_texts:
        qs = query_texts[variant]
        empty = sum(1 for q in qs if not q.tokens)
        if empty:
            notes.append(f"hybrid {variant}: {empty} query text(s) without a word")
        rows.append(run(f"{variant}: search_text(text, 10)", db.search_text,
                        [(q.text, K) for q in qs]))
        rows.append(run(f"{variant}: search_hybrid(vector, text, 10)", db.search_hybrid,
                        [(v, q.text, K) for v, q in zip(query_vectors, qs)]))
        for alpha in args.alphas:
            rows.append(run(f"{variant}: search_hybrid(..., alpha={alpha:g})",
                            lambda v, t, k, a=alpha: db.search_hybrid(v, t, k, alpha=a),
                            [(v, q.text, K) for v, q in zip(query_vectors, qs)]))
    db.close()
    lengths = {variant: float(np.mean([len(q.tokens) for q in query_texts[variant]]))
               for variant in args.hybrid_texts}
    return {"rows": rows, "build": build_seconds, "base": len(base_posts),
            "body_words": args.body_words,
            "queries": len(query_posts), "lengths": lengths, "dim": base.shape[1]}


def body_description(words):
    whole = "the post's body, the text its vector was made from"
    return f"the first {words} distinct words of {whole}" if words else whole


def hybrid_report(result, env, versions, notes):
    lines = ["# Hybrid search on 20 Newsgroups: lorqdb vector, keyword and fused rankings", ""]
    lines.append(f"- data: ../shared/data/20ng-minilm: {result['base']:,} training posts as "
                 f"base ({result['dim']}-d all-MiniLM-L6-v2 unit vectors, L2 = cosine ranking) "
                 f"with their bodies as texts, in one `lorqdb.open(\":memory:\", "
                 f"dimensions={result['dim']})` database (`set([{{\"id\", \"vector\", "
                 f"\"text\"}}, ...])`: {result['build']:.1f} s with the commit); "
                 f"{result['queries']:,} query posts of the test split (the first 50 of each "
                 f"group), each with its vector and a query text")
    lines.append("- query texts: " + "; ".join(
        f"{variant} = " + ("the Subject line, \"Re:\" removed" if variant == "subject" else
                           body_description(result["body_words"]))
        + f" ({result['lengths'][variant]:.1f} distinct words on average)"
        for variant in result["lengths"]))
    lines.extend(analysis_lines())
    lines.append(f"- relevance: a hit is relevant when its post is from the query's newsgroup "
                 f"(binary); nDCG@{K} (ideal = {K} relevant hits) and precision@{K}; ms / query "
                 f"from the one pass that gave the scores (one thread, one query per call)")
    lines.append("- search_hybrid: reciprocal rank fusion, weight alpha for the vector ranking "
                 "and 1 - alpha for the keyword ranking, default alpha 0.5 and rrf_k 60")
    lines.extend(environment_lines(env, versions))
    lines.append("")
    lines.append(f"| ranking | nDCG@{K} | P@{K} | ms / query | queries with < {K} hits |")
    lines.append("|---|---:|---:|---:|---:|")
    for row in result["rows"]:
        lines.append(f"| {row['method']} | {row['ndcg']:.4f} | {row['precision']:.4f} | "
                     f"{row['ms']:.2f} | {row['short']} |")
    lines.append("")
    lines.extend(notes_lines(notes))
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------------------------
# Reporting


def analysis_lines():
    return ["- analysis: one tokenisation for all: split at every character that is not a "
            "letter or digit (Python `re.findall(r\"[^\\W_]+\", text.lower())`), tokens of 40 "
            "UTF-8 bytes or more dropped, no stemming, no stop words; lorqdb's analyser and "
            "tantivy's \"default\" tokenizer do the same to the raw texts, bm25s is given the "
            "Python tokens; queries = their distinct tokens joined by spaces (a list for bm25s)"]


def report_head(title, method, libs, env, versions):
    """A report's title and header lines: the analysis, the method, each library's
    configuration, the machine and the versions."""
    return ([f"# {title}", ""] + analysis_lines() + [method]
            + [f"- {lib.name}: {lib.config}" for lib in libs]
            + environment_lines(env, versions) + [""])


def overlap_lines():
    return [f"Top-{K} overlap: the mean share of bm25s's top {K} hits that the library also "
            f"returns in its top {K}; lorqdb and bm25s (method \"lucene\") score with the same "
            f"BM25 formula, so they should differ only at ties and rounding.", ""]


def notes_lines(notes):
    if not notes:
        return []
    return ["Notes:", ""] + [f"- {note}" for note in notes] + [""]


def versions_of(libs):
    versions = {}
    for lib in libs:
        versions.setdefault(lib.name.split("-")[0], lib.version())
    return versions


def write_result(args, stem, text, complete):
    print()
    print(text, flush=True)
    if not complete:
        print(f"(not written to {args.results_dir}: not a complete run)", flush=True)
        return
    args.results_dir.mkdir(parents=True, exist_ok=True)
    path = args.results_dir / f"{stem}.md"
    path.write_text(text)
    print(f"wrote {path}", flush=True)


# --------------------------------------------------------------------------------------------


def main():
    parser = doc_parser(__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 20 queries per relevance set, 2,000 documents and 200 "
                        "queries for speed and hybrid, one build, one round; nothing written")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help=f"comma-separated subset of {','.join(PARTS)}")
    parser.add_argument("--libraries", default=",".join(ALL_LIBRARIES),
                        help=f"comma-separated subset of {','.join(ALL_LIBRARIES)} (quality runs "
                        f"{', '.join(QUALITY_LIBRARIES)} only)")
    parser.add_argument("--datasets", help=f"comma-separated subset of "
                        f"{','.join(QUALITY_SETS + SPEED_SETS)} (default: all)")
    parser.add_argument("--speed-queries", type=int, default=SPEED_QUERIES,
                        help="distinct queries per speed corpus")
    parser.add_argument("--hybrid-texts", default=",".join(HYBRID_QUERY_TEXTS),
                        help="query texts of the hybrid part: subject, body")
    parser.add_argument("--body-words", type=int, default=BODY_WORDS,
                        help="distinct words of a body query in the hybrid part, from the "
                        "start of the body (0: all)")
    parser.add_argument("--alphas", default=",".join(f"{a:g}" for a in HYBRID_ALPHAS),
                        help="alpha values of search_hybrid beside the default")
    parser.add_argument("--data-root", type=Path, default=DEFAULT_DATA_ROOT)
    parser.add_argument("--results-dir", type=Path, default=DEFAULT_RESULTS_DIR)
    parser.add_argument("--tmp-dir", type=Path, help="where the disk indexes are built "
                        "(default: the system temporary directory)")
    parser.add_argument("--threads", type=int, default=2, help="CPUs the process may use")
    parser.add_argument("--build-repeats", type=int,
                        help="builds per library in the speed part, fastest kept (default 2; "
                        "1 with --quick)")
    parser.add_argument("--rounds", type=int, help="query timing rounds, best kept (default 3; "
                        "1 with --quick)")
    parser.add_argument("--min-time", type=float, help="seconds of queries per library and "
                        "round, at least one pass (default 1.0; 0.1 with --quick)")
    args = parser.parse_args()
    args.quick_queries, args.quick_docs = 20, 2000
    if args.quick:
        args.speed_queries = min(args.speed_queries, 200)
    quick_defaults(args, build_repeats=(1, 2), rounds=(1, 3), min_time=(0.1, 1.0))
    if min(args.build_repeats, args.rounds, args.threads, args.speed_queries) < 1:
        sys.exit("--build-repeats, --rounds, --threads and --speed-queries must be >= 1")
    try:
        args.alphas = [float(a) for a in args.alphas.split(",") if a.strip()]
    except ValueError as e:
        sys.exit(f"--alphas takes comma-separated numbers: {e}")
    parts = parse_list(args.parts, PARTS, "parts")
    names = parse_list(args.libraries, ALL_LIBRARIES, "libraries")
    args.hybrid_texts = parse_list(args.hybrid_texts, HYBRID_QUERY_TEXTS, "query texts")
    datasets = (parse_list(args.datasets, QUALITY_SETS + SPEED_SETS, "datasets")
                if args.datasets else list(QUALITY_SETS + SPEED_SETS))
    args.sets_quality = [d for d in datasets if d in QUALITY_SETS]
    args.sets_speed = [d for d in datasets if d in SPEED_SETS]
    complete = (not args.quick and names == list(ALL_LIBRARIES) and not args.datasets
                and args.speed_queries == SPEED_QUERIES)

    confine_cpus(args.threads)
    commit = repo_commit()

    if "quality" in parts:
        notes = []
        libs = load_libraries([n for n in names if n in QUALITY_LIBRARIES], args, notes)
        env = {**run_facts(commit), "load_start": load_average()}
        results = run_quality(args, libs, env, notes)
        env["load_end"] = load_average()
        write_result(args, "text_quality", quality_report(results, env, versions_of(libs), notes),
                     complete)
    if "speed" in parts:
        notes = []
        libs = load_libraries(names, args, notes)
        env = {**run_facts(commit), "load_start": load_average()}
        results = run_speed(args, libs, env, notes)
        env["load_end"] = load_average()
        write_result(args, "text_speed",
                     speed_report(results, env, versions_of(libs), notes, args), complete)
    if "hybrid" in parts:
        notes = []
        env = {**run_facts(commit), "load_start": load_average()}
        result = measure_hybrid(args, notes)
        env["load_end"] = load_average()
        versions = {"lorqdb": importlib.metadata.version("lorqdb")}
        write_result(args, "text_hybrid", hybrid_report(result, env, versions, notes),
                     complete and args.hybrid_texts == list(HYBRID_QUERY_TEXTS)
                     and args.body_words == BODY_WORDS
                     and args.alphas == list(HYBRID_ALPHAS))


if __name__ == "__main__":
    main()
