"""The local version-control service, driven by a gRPC client we did not write: grpcio with stubs
generated at test time from proto/kivo/vcs/vcs.proto, and plain HTTP for the REST side."""
import importlib
import json
import pathlib
import subprocess
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import grpc
import pytest

from kivo_devserver import BASIC_FIXTURE, BINARY, PATIENCE_S, ROOT, ControlError, DevServer, blob_fields

KEY = [("authorization", "Bearer test-key")]
REPO = "repo-web"


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """(messages, stubs) generated from the project's proto into a temporary directory."""
    from grpc_tools import protoc

    out = tmp_path_factory.mktemp("vcs_stubs")
    proto_dir = ROOT / "proto"
    include = pathlib.Path(protoc.__file__).parent / "_proto"
    rc = protoc.main(["protoc", f"-I{proto_dir}", f"-I{include}", f"--python_out={out}",
                      f"--grpc_python_out={out}", str(proto_dir / "kivo" / "vcs" / "vcs.proto")])
    assert rc == 0
    sys.path.insert(0, str(out))
    try:
        return (importlib.import_module("kivo.vcs.vcs_pb2"), importlib.import_module("kivo.vcs.vcs_pb2_grpc"))
    finally:
        sys.path.remove(str(out))


@pytest.fixture
def stub(devserver, pb):
    with grpc.insecure_channel(devserver.grpc) as channel:
        yield pb[1].VCSServiceStub(channel)


def main_commit(stub, m):
    return stub.ResolveRef(m.ResolveRefRequest(repo_id=REPO, ref_name="refs/heads/main"), metadata=KEY).ref


def list_all_tree(stub, m, tree_oid):
    entries, token, pages = [], b"", 0
    while True:
        page = stub.ListTree(m.ListTreeRequest(repo_id=REPO, tree_oid=tree_oid, flag_3=True,
                                               page=m.PageRequest(page_token=token)), metadata=KEY)
        entries += page.entries
        pages += 1
        token = page.next_page_token
        if not token:
            return entries, pages


def read_blob(stub, m, oid, offset=0, length=0):
    chunks = list(stub.GetBlob(m.GetBlobRequest(repo_id=REPO, blob_oid=oid,
                                                range=m.BlobRange(offset=offset, length=length)), metadata=KEY))
    return chunks


def test_read_path_pages_trees_and_chunks_blobs(devserver, stub, pb):
    m = pb[0]
    ref = main_commit(stub, m)
    assert len(ref.target_oid.value) == 20 and len(ref.change_id.value) == 16
    commit = stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=ref.target_oid), metadata=KEY).commit
    assert commit.oid.value == ref.target_oid.value and commit.message == "initial"
    entries, pages = list_all_tree(stub, m, commit.tree_oid)
    by_name = {e.name: e for e in entries}
    assert [e.name for e in entries] == ["README.md", "bin", "docs", "link", "src"]
    assert pages == 3  # page size 2
    assert by_name["bin"].kind == m.TREE_ENTRY_KIND_TREE and by_name["bin"].mode == 0o40000
    assert by_name["link"].kind == m.TREE_ENTRY_KIND_SYMLINK and by_name["link"].symlink_target == "README.md"
    readme = by_name["README.md"]
    assert readme.target_oid.value.hex() == "ce013625030ba8dba906f756967f9e9ca394464a"
    assert readme.size_bytes == 6
    chunks = read_blob(stub, m, readme.target_oid)
    assert [c.data for c in chunks] == [b"hell", b"o\n"] and [c.eof for c in chunks] == [False, True]
    assert b"".join(c.data for c in read_blob(stub, m, readme.target_oid, offset=1, length=3)) == b"ell"
    assert [(c.data, c.eof) for c in read_blob(stub, m, readme.target_oid, offset=99)] == [(b"", True)]


def test_requests_are_logged_with_metadata_and_compression(devserver, stub, pb):
    m = pb[0]
    stub.ResolveRef(m.ResolveRefRequest(repo_id=REPO, ref_name="refs/heads/main"), metadata=KEY,
                    compression=grpc.Compression.Gzip)
    stub.ResolveRef(m.ResolveRefRequest(repo_id=REPO, ref_name="refs/heads/feature"), metadata=KEY)
    gz, plain = devserver.control.log("ResolveRef")
    assert gz["fields"] == {"repo_id": REPO, "ref_name": "refs/heads/main"}
    assert gz["metadata"]["authorization"] == "Bearer test-key"
    assert gz["metadata"]["grpc-encoding"] == "gzip"
    assert plain["metadata"]["grpc-encoding"] == "identity"
    assert "gzip" in gz["metadata"]["grpc-accept-encoding"]
    assert gz["status"] == 0
    assert devserver.control.counters()["ResolveRef"] == 2


@pytest.mark.parametrize("metadata,code", [
    ([], grpc.StatusCode.UNAUTHENTICATED),
    ([("authorization", "Bearer wrong")], grpc.StatusCode.UNAUTHENTICATED),
    ([("authorization", "test-key")], grpc.StatusCode.UNAUTHENTICATED),
    ([("authorization", "Bearer other-key")], grpc.StatusCode.PERMISSION_DENIED),
])
def test_calls_need_a_bearer_key_for_the_repositorys_organisation(stub, pb, metadata, code):
    with pytest.raises(grpc.RpcError) as err:
        stub.ResolveRef(pb[0].ResolveRefRequest(repo_id=REPO, ref_name="refs/heads/main"), metadata=metadata)
    assert err.value.code() == code


def test_write_path_applies_snapshots_and_replays(devserver, stub, pb):
    m = pb[0]
    ref = main_commit(stub, m)
    change = stub.CreateChange(m.CreateChangeRequest(repo_id=REPO, parent_oids=[ref.target_oid]),
                               metadata=KEY).change
    assert change.last_op_id == 0 and list(change.current_commit.parent_oids) == [ref.target_oid]
    req = m.ApplyOpsRequest(repo_id=REPO, change_id=change.id, last_op_id=0, ops=[
        m.ApplyOp(create_file=m.CreateFileOp(path="new/file.txt", content_bytes=b"data", mode=0o100644)),
        m.ApplyOp(move_path=m.MovePathOp(from_path="README.md", to_path="docs/README.md")),
    ])
    first = stub.ApplyOps(req, metadata=KEY, compression=grpc.Compression.Gzip)
    assert (first.previous_last_op_id, first.last_op_id, first.applied_ops_count) == (0, 2, 2)
    assert stub.ApplyOps(req, metadata=KEY) == first  # a retry of the same request is not applied twice
    snap = stub.SnapshotChange(m.SnapshotChangeRequest(repo_id=REPO, change_id=change.id, last_op_id=2,
                                                       message="write new/file.txt"), metadata=KEY)
    got = stub.GetChange(m.GetChangeRequest(repo_id=REPO, change_id=change.id), metadata=KEY)
    assert got.change.current_commit_oid == snap.commit_oid and got.change.last_op_id == 2
    assert sorted(got.files) == ["README.md", "docs/README.md", "new/file.txt"]
    commit = stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=snap.commit_oid), metadata=KEY).commit
    names = [e.name for e in list_all_tree(stub, m, commit.tree_oid)[0]]
    assert "README.md" not in names and "new" in names
    listed = stub.ListChanges(m.ListChangesRequest(repo_id=REPO, from_commit_oid=snap.commit_oid,
                                                   page=m.PageRequest()), metadata=KEY)
    assert listed.changes[0].id == change.id
    bm = stub.CreateBookmark(m.CreateBookmarkRequest(repo_id=REPO, bookmark_name="topic",
                                                     commit_oid=snap.commit_oid), metadata=KEY)
    assert bm.bookmark.commit_oid == snap.commit_oid
    with pytest.raises(grpc.RpcError) as err:
        stub.CreateBookmark(m.CreateBookmarkRequest(repo_id=REPO, bookmark_name="topic",
                                                    commit_oid=snap.commit_oid), metadata=KEY)
    assert err.value.code() == grpc.StatusCode.ALREADY_EXISTS
    refs = stub.ListRefs(m.ListRefsRequest(repo_id=REPO, prefix="refs/heads/", page=m.PageRequest(page_size=10)),
                         metadata=KEY)
    assert [r.ref_name for r in refs.refs] == ["refs/heads/feature", "refs/heads/main", "refs/heads/topic"]


def test_injected_statuses_broken_streams_and_malformed_replies(devserver, stub, pb):
    m, control = pb[0], devserver.control
    ref = main_commit(stub, m)
    control.fault("GetCommit", status=14, times=2)
    for _ in range(2):
        with pytest.raises(grpc.RpcError) as err:
            stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=ref.target_oid), metadata=KEY)
        assert err.value.code() == grpc.StatusCode.UNAVAILABLE
    stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=ref.target_oid), metadata=KEY)

    control.fault("GetCommit", malformed=["id_length:commit.tree_oid:19", "clear:commit.oid"])
    bad = stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=ref.target_oid), metadata=KEY).commit
    assert len(bad.tree_oid.value) == 19 and not bad.HasField("oid")
    control.fault("GetCommit", malformed="empty")
    assert not stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=ref.target_oid),
                              metadata=KEY).HasField("commit")

    commit = stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=ref.target_oid), metadata=KEY).commit
    readme = next(e for e in list_all_tree(stub, m, commit.tree_oid)[0] if e.name == "README.md")
    control.fault("GetBlob", break_after_chunks=1, status=14)
    received = []
    with pytest.raises(grpc.RpcError) as err:
        for chunk in stub.GetBlob(m.GetBlobRequest(repo_id=REPO, blob_oid=readme.target_oid,
                                                   range=m.BlobRange()), metadata=KEY):
            received.append(chunk.data)
    assert err.value.code() == grpc.StatusCode.UNAVAILABLE and received == [b"hell"]

    control.fault("ResolveRef", oversized_bytes=4 * 1024 * 1024)
    with pytest.raises(grpc.RpcError) as err:
        main_commit(stub, m)
    assert err.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED  # over the client's 4 MiB limit

    control.fault("ResolveRef", delay_ms=3000)
    with pytest.raises(grpc.RpcError) as err:
        stub.ResolveRef(m.ResolveRefRequest(repo_id=REPO, ref_name="refs/heads/main"), metadata=KEY, timeout=0.2)
    assert err.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED


def test_replies_can_come_gzip_compressed(devserver, stub, pb):
    m = pb[0]
    devserver.control.fault("ListTree", compression="gzip", times=-1)
    commit = stub.GetCommit(m.GetCommitRequest(repo_id=REPO, commit_oid=main_commit(stub, m).target_oid),
                            metadata=KEY).commit
    entries, _ = list_all_tree(stub, m, commit.tree_oid)
    assert [e.name for e in entries] == ["README.md", "bin", "docs", "link", "src"]


def test_a_reply_lost_after_apply_is_replayed_on_retry(devserver, stub, pb):
    m = pb[0]
    change_id = stub.ResolveRef(m.ResolveRefRequest(repo_id=REPO, ref_name="refs/heads/main"),
                                metadata=KEY).ref.change_id
    req = m.ApplyOpsRequest(repo_id=REPO, change_id=change_id, last_op_id=0, ops=[
        m.ApplyOp(move_path=m.MovePathOp(from_path="README.md", to_path="READ.md"))])
    devserver.control.fault("ApplyOps", status=14, after_apply=True)
    with pytest.raises(grpc.RpcError):
        stub.ApplyOps(req, metadata=KEY)
    reply = stub.ApplyOps(req, metadata=KEY)  # the move already ran; the retry gets its reply
    assert (reply.previous_last_op_id, reply.last_op_id) == (0, 1)


def test_a_gate_holds_a_call_until_released(devserver, stub, pb):
    m, control = pb[0], devserver.control
    control.close_gate("ResolveRef")
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("ref", main_commit(stub, m)))
    worker.start()
    assert control.wait_held("ResolveRef", 1)
    assert "ref" not in result
    control.release("ResolveRef")
    worker.join(timeout=10)
    assert result["ref"].ref_name == "refs/heads/main"
    control.open_gate("ResolveRef")


def test_a_gate_or_fault_with_a_match_takes_only_the_calls_it_names(devserver, stub, pb):
    m, control = pb[0], devserver.control
    readme, main = (m.Oid(value=bytes.fromhex(oid)) for oid in
                    (control.files("acme", "web", bookmark="main")[p][2] for p in ("README.md", "src/main.py")))
    control.close_gate("GetBlob", match=blob_fields(readme.value.hex()))
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("chunks", read_blob(stub, m, readme)))
    worker.start()
    assert control.wait_held("GetBlob", 1)
    assert b"".join(c.data for c in read_blob(stub, m, main)) == b"print('hi')\n"  # passes the gate
    assert control.held("GetBlob") == 1 and "chunks" not in result
    control.open_gate("GetBlob")
    worker.join(timeout=60)
    assert b"".join(c.data for c in result["chunks"]) == b"hello\n"

    control.fault("GetBlob", status=9, match=blob_fields(main.value.hex()))
    assert b"".join(c.data for c in read_blob(stub, m, readme)) == b"hello\n"
    with pytest.raises(grpc.RpcError) as err:
        read_blob(stub, m, main)
    assert err.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    for path, body in [("/control/faults", {"method": "GetBlob", "match": "README.md"}),
                       ("/control/gates/GetBlob/close", {"match": ["README.md"]})]:
        with pytest.raises(ControlError) as refused:
            control.request("POST", path, body)
        assert refused.value.status == 400, path


@pytest.mark.parametrize("flag, key", [("--grpc-port", "grpc"), ("--http-port", "http")])
def test_a_second_service_on_a_port_in_use_refuses_to_start(devserver, flag, key):
    port = int(devserver.addresses[key].rsplit(":", 1)[1])
    done = subprocess.run([str(BINARY), "--fixture", str(BASIC_FIXTURE), flag, str(port), "--no-stdin"],
                          capture_output=True, text=True, timeout=PATIENCE_S)
    assert done.returncode == 1 and done.stdout == ""
    assert f"127.0.0.1:{port}: address already in use" in done.stderr, done.stderr


def test_bad_input_gets_errors_and_never_stops_the_server(devserver, stub, pb):
    m = pb[0]
    channel = grpc.insecure_channel(devserver.grpc)
    raw = channel.unary_unary("/kivo.vcs.VCSService/GetCommit", request_serializer=None,
                              response_deserializer=None)
    with pytest.raises(grpc.RpcError) as err:
        raw(b"\x0a\xff\xff\xff\xff\x0f", metadata=KEY)  # a length past the end of the message
    assert err.value.code() in (grpc.StatusCode.INTERNAL, grpc.StatusCode.INVALID_ARGUMENT)
    with pytest.raises(grpc.RpcError) as err:
        raw(b"\x12\x02\x0a\x13", metadata=KEY)  # an Oid that announces 19 bytes and has none
    assert err.value.code() in (grpc.StatusCode.INTERNAL, grpc.StatusCode.INVALID_ARGUMENT)
    channel.close()
    cases = [
        (stub.GetCommit, m.GetCommitRequest(repo_id="nope", commit_oid=m.Oid(value=b"\0" * 20)),
         grpc.StatusCode.NOT_FOUND),
        (stub.GetCommit, m.GetCommitRequest(repo_id=REPO, commit_oid=m.Oid(value=b"\0" * 19)),
         grpc.StatusCode.INVALID_ARGUMENT),
        (stub.GetCommit, m.GetCommitRequest(repo_id=REPO), grpc.StatusCode.INVALID_ARGUMENT),
        (stub.GetChange, m.GetChangeRequest(repo_id=REPO, change_id=m.ChangeIdBytes(value=b"\1" * 16)),
         grpc.StatusCode.NOT_FOUND),
        (stub.ListTree, m.ListTreeRequest(repo_id=REPO, tree_oid=m.Oid(value=b"\0" * 20)),
         grpc.StatusCode.NOT_FOUND),
        (stub.ListRefs, m.ListRefsRequest(repo_id=REPO, page=m.PageRequest(page_token=b"forged")),
         grpc.StatusCode.INVALID_ARGUMENT),
        (stub.CreateChange, m.CreateChangeRequest(repo_id=REPO), grpc.StatusCode.INVALID_ARGUMENT),
    ]
    change_id = main_commit(stub, m).change_id
    for path in ["/etc/passwd", "../up", "a//b", "", "a/./b"]:
        cases.append((stub.ApplyOps, m.ApplyOpsRequest(repo_id=REPO, change_id=change_id, ops=[
            m.ApplyOp(create_file=m.CreateFileOp(path=path, content_bytes=b"x"))]), grpc.StatusCode.INVALID_ARGUMENT))
    cases.append((stub.ApplyOps, m.ApplyOpsRequest(repo_id=REPO, change_id=change_id, ops=[m.ApplyOp()]),
                  grpc.StatusCode.INVALID_ARGUMENT))
    for call, request, code in cases:
        with pytest.raises(grpc.RpcError) as err:
            call(request, metadata=KEY)
        assert err.value.code() == code, (request, err.value.details())
    assert main_commit(stub, m).ref_name == "refs/heads/main"
    assert devserver.alive()


def big_file_request(stub, m, size):
    change_id = main_commit(stub, m).change_id
    return m.ApplyOpsRequest(repo_id=REPO, change_id=change_id, ops=[
        m.ApplyOp(create_file=m.CreateFileOp(path="big.bin", content_bytes=b"x" * size))])


def test_requests_over_the_limit_are_refused_and_logged(pb):
    m, rpc = pb
    with DevServer.start(extra_args=["--max-request-bytes", "65536"]) as server:
        with grpc.insecure_channel(server.grpc) as channel:
            stub = rpc.VCSServiceStub(channel)
            for _ in range(2):
                with pytest.raises(grpc.RpcError) as err:
                    stub.ApplyOps(big_file_request(stub, m, 100000), metadata=KEY)
                assert err.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
                assert err.value.details().startswith("Received message larger than max (")
            assert [e["status"] for e in server.control.log("ApplyOps")] == [8, 8]
            change = main_commit(stub, m).change_id.value.hex()
            assert "big.bin" not in server.control.files("acme", "web", change=change)
            assert main_commit(stub, m).ref_name == "refs/heads/main"


def test_the_default_request_limit_takes_a_whole_large_file(devserver, pb):
    m, rpc = pb
    with grpc.insecure_channel(devserver.grpc) as channel:
        stub = rpc.VCSServiceStub(channel)
        request = big_file_request(stub, m, 64 * 1024 * 1024 + 1024)
        assert stub.ApplyOps(request, metadata=KEY).applied_ops_count == 1
    files = devserver.control.files("acme", "web", change=request.change_id.value.hex())
    assert files["big.bin"][0] == "file"


# ---- REST ----

def rest_get(devserver, path, key="test-key"):
    headers = {"Authorization": f"Bearer {key}"} if key else {}
    req = urllib.request.Request(devserver.rest + path, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.headers["Content-Type"], resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers["Content-Type"], e.read()


def test_rest_lists_repositories_by_cursor_and_describes_one(devserver):
    status, ctype, body = rest_get(devserver, "/acme/repos")
    assert status == 200 and ctype.startswith("application/json")
    first = json.loads(body)
    assert [r["name"] for r in first["repos"]] == ["web", "api"] and first["has_more"] is True
    status, _, body = rest_get(devserver, "/acme/repos?cursor=" + urllib.parse.quote_plus(first["next_cursor"]))
    second = json.loads(body)
    assert [r["name"] for r in second["repos"]] == ["my repo"]
    assert second["has_more"] is False and second["next_cursor"] is None
    status, _, body = rest_get(devserver, "/acme/web")
    repo = json.loads(body)
    assert status == 200 and repo == {
        "id": "repo-web", "org": "acme", "name": "web", "default_bookmark": "main",
        "head_change_id": "zyxwvutsrqponmlkzyxwvutsrqponmlk", "created_at": "2024-01-02T03:04:05Z",
        "tags": {"team": "web", "tier": "gold"}}
    for path in ["/acme/my+repo", "/acme/my%20repo"]:
        status, _, body = rest_get(devserver, path)
        assert status == 200 and json.loads(body)["id"] == "repo-space"
    status, _, body = rest_get(devserver, "/acme/repos?limit=1&tags=team:api")
    assert [r["name"] for r in json.loads(body)["repos"]] == ["api"]


@pytest.mark.parametrize("path,key,status", [
    ("/acme/nope", "test-key", 404),
    ("/nobody/repos", "test-key", 404),
    ("/acme/web", None, 401),
    ("/acme/web", "wrong", 401),
    ("/acme/web", "other-key", 403),
    ("/acme/repos?cursor=forged", "test-key", 400),
    ("/acme/repos?limit=0", "test-key", 400),
    ("/acme/web/extra", "test-key", 404),
])
def test_rest_errors_have_an_error_body(devserver, path, key, status):
    got, ctype, body = rest_get(devserver, path, key)
    assert got == status and ctype.startswith("application/json")
    error = json.loads(body)["error"]
    assert isinstance(error["code"], str) and isinstance(error["message"], str)


def test_rest_faults(devserver):
    devserver.control.http_fault("get_repo", status=503, times=2)
    assert rest_get(devserver, "/acme/web")[0] == 503
    assert rest_get(devserver, "/acme/web")[0] == 503
    assert rest_get(devserver, "/acme/web")[0] == 200
    devserver.control.http_fault("list_repos", body="not json", content_type="text/plain")
    status, ctype, body = rest_get(devserver, "/acme/repos")
    assert (status, ctype, body) == (200, "text/plain", b"not json")
    log = devserver.control.log("get_repo")
    assert log[0]["metadata"]["Authorization"] == "Bearer test-key" and log[0]["status"] == 503
    assert [e["status"] for e in log] == [503, 503, 200]


def test_tls_with_a_test_certificate(tmp_path, pb):
    import shutil
    import ssl
    import subprocess

    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    m, rpc = pb
    with DevServer.start(extra_args=["--tls-cert", str(cert), "--tls-key", str(key)]) as server:
        assert server.grpc_url.startswith("https://") and server.rest.startswith("https://")
        creds = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
        with grpc.secure_channel(server.grpc, creds) as channel:
            ref = rpc.VCSServiceStub(channel).ResolveRef(
                m.ResolveRefRequest(repo_id=REPO, ref_name="refs/heads/main"), metadata=KEY).ref
            assert ref.ref_name == "refs/heads/main"
        context = ssl.create_default_context(cafile=str(cert))
        req = urllib.request.Request(server.rest + "/acme/web", headers={"Authorization": "Bearer test-key"})
        with urllib.request.urlopen(req, context=context, timeout=10) as resp:
            assert json.loads(resp.read())["id"] == "repo-web"


def test_control_port_needs_its_token_and_refuses_malformed_requests(devserver):
    req = urllib.request.Request(devserver.control.url + "/control/counters")
    with pytest.raises(urllib.error.HTTPError) as err:
        urllib.request.urlopen(req, timeout=10)
    assert err.value.code == 401
    for body in [b"{not json", b'{"method": "GetBlob", "times": "many"}']:
        req = urllib.request.Request(devserver.control.url + "/control/faults", data=body, method="POST",
                                     headers={"X-Control-Token": devserver.control.token})
        with pytest.raises(urllib.error.HTTPError) as err:
            urllib.request.urlopen(req, timeout=10)
        assert err.value.code == 400
    summary = devserver.control.store()
    web = next(r for r in summary["repos"] if r["id"] == REPO)
    assert web["refs"]["refs/heads/main"]["change_id"] == "zyxwvutsrqponmlkzyxwvutsrqponmlk"


# ---- the store, seeded and read by tests without a client of the service ----


CONFLICTED_REPO = {
    "name": "fresh",
    "commits": [
        {"id": "c1", "message": "base", "files": {"a/b.txt": "b\n", "keep.txt": "k\n"}},
        {"id": "c2", "parents": ["c1"], "message": "merge", "conflicts": [
            {"path": "two.txt", "adds": ["x\n1\n", "x\n2\n"], "removes": ["x\n"]},
            {"path": "three.txt", "adds": ["1\n", "2\n", "3\n"], "removes": ["0\n", "00\n"]}]},
    ],
    "bookmarks": {"main": "c1", "conflicted": "c2"},
}


def git_blob_id(data: bytes) -> str:
    import hashlib
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def test_an_added_repository_is_served_at_once(devserver, stub, pb):
    m, control = pb[0], devserver.control
    added = control.add_repo("neworg", CONFLICTED_REPO)
    assert (added["org"], added["name"]) == ("neworg", "fresh")
    status, _, body = rest_get(devserver, "/neworg/fresh")
    assert status == 200 and json.loads(body)["id"] == added["id"]
    assert [r["name"] for r in json.loads(rest_get(devserver, "/neworg/repos")[2])["repos"]] == ["fresh"]

    ref = stub.ResolveRef(m.ResolveRefRequest(repo_id=added["id"], ref_name="refs/heads/conflicted"),
                          metadata=KEY).ref
    assert ref.target_oid.value.hex() == added["refs"]["refs/heads/conflicted"]["target"]
    change = stub.GetChange(m.GetChangeRequest(repo_id=added["id"], change_id=ref.change_id), metadata=KEY)
    assert {k.path: (len(k.adds), len(k.removes)) for k in change.conflicts} == {"two.txt": (2, 1),
                                                                                "three.txt": (3, 2)}
    tree = control.tree("neworg", "fresh", bookmark="conflicted")
    three = next(k for k in tree["conflicts"] if k["path"] == "three.txt")
    assert [control.read_blob("neworg", "fresh", oid) for oid in three["adds"] + three["removes"]] == [
        b"1\n", b"2\n", b"3\n", b"0\n", b"00\n"]
    assert control.read_file("neworg", "fresh", "two.txt", bookmark="conflicted") == b"x\n1\n"

    with pytest.raises(ControlError) as err:
        control.add_repo("neworg", CONFLICTED_REPO)
    assert err.value.status == 409 and "neworg/fresh" in err.value.message
    control.reset(store=True)
    assert rest_get(devserver, "/neworg/fresh")[0] == 404


@pytest.mark.parametrize("body,status,fragment", [
    (b"{not json", 400, "parse"),
    (b'{"repo": {"name": "x"}}', 400, '"org"'),
    (b'{"org": "acme", "repo": ["x"]}', 400, '"repo"'),
    (b'{"org": "acme", "repo": {"commits": []}}', 400, '"name"'),
    (b'{"org": "acme", "repo": {"name": "x", "commits": [{"id": "c", "dir": "/etc"}]}}', 400, "inline"),
    (b'{"org": "acme", "repo": {"name": "x", "commits": [{"id": "c1", "files": {"f": "1"}},'
     b' {"id": "c2", "parents": ["c0"]}]}}', 400, 'parent "c0"'),
    (b'{"org": "acme", "repo": {"name": "x", "commits": [{"id": "c1", "files": {"../f": "1"}}]}}', 400, "path"),
    (b'{"org": "acme", "repo": {"name": "x", "bookmarks": {"main": "c9"}}}', 400, "unknown commit"),
    (b'{"org": "acme", "repo": {"name": "web"}}', 409, "acme/web"),
    (b'{"org": "acme", "repo": {"name": "x", "id": "repo-api"}}', 409, "repo-api"),
])
def test_adding_a_repository_refuses_bad_bodies_and_adds_nothing(devserver, body, status, fragment):
    req = urllib.request.Request(devserver.control.url + "/control/repos", data=body, method="POST",
                                 headers={"X-Control-Token": devserver.control.token})
    with pytest.raises(urllib.error.HTTPError) as err:
        urllib.request.urlopen(req, timeout=10)
    assert err.value.code == status
    assert fragment in json.loads(err.value.read())["error"]
    assert rest_get(devserver, "/acme/x")[0] == 404
    assert len(devserver.control.store()["repos"]) == 4


def test_the_services_tree_follows_each_mutation(devserver, stub, pb):
    m, control = pb[0], devserver.control
    main = main_commit(stub, m)
    before = control.files("acme", "web", bookmark="main")
    assert before["bin/run"][:2] == ("file", "100755") and before["docs/empty"][0] == "dir"
    assert before["link"][0] == "symlink" and before["README.md"][2] == git_blob_id(b"hello\n")

    change = stub.CreateChange(m.CreateChangeRequest(repo_id=REPO, parent_oids=[main.target_oid]),
                               metadata=KEY).change
    stub.ApplyOps(m.ApplyOpsRequest(repo_id=REPO, change_id=change.id, ops=[
        m.ApplyOp(create_file=m.CreateFileOp(path="new/f.txt", content_bytes=b"data", mode=0o100644))]),
        metadata=KEY)
    working = control.files("acme", "web")  # the change made last, before its snapshot
    assert working == {**before, "new": working["new"], "new/f.txt": ("file", "100644", git_blob_id(b"data"))}
    assert working["new"][0] == "dir"
    snap = stub.SnapshotChange(m.SnapshotChangeRequest(repo_id=REPO, change_id=change.id, message="create new/f.txt"),
                               metadata=KEY)
    history = control.repo("acme", "web")
    newest = history["changes"][0]
    assert newest["change_id_hex"] == change.id.value.hex() and newest["commit"] == snap.commit_oid.value.hex()
    assert newest["message"] == "create new/f.txt" and newest["parents"] == [change.current_commit_oid.value.hex()]
    assert history["refs"]["refs/heads/main"]["target"] == main.target_oid.value.hex()
    for selector in [{"change": newest["change_id"]}, {"change": newest["change_id_hex"]},
                     {"commit": newest["commit"]}, {}]:
        assert control.files("acme", "web", **selector) == working, selector
    assert control.files("acme", "web", bookmark="main") == before
    assert control.read_file("acme", "web", "new/f.txt") == b"data"
    assert control.read_file("acme", "web", "link") == b"README.md"
    assert control.read_file("acme", "my repo", "a.txt", bookmark="main") == b"a\n"


@pytest.mark.parametrize("path,status", [
    ("/control/tree?org=acme&repo=nope", 404),
    ("/control/tree?org=acme", 400),
    ("/control/tree?org=acme&repo=web&bookmark=nope", 404),
    ("/control/tree?org=acme&repo=web&bookmark=main&commit=" + "0" * 40, 400),
    ("/control/tree?org=acme&repo=web&change=abc", 400),
    ("/control/tree?org=acme&repo=web&commit=" + "0" * 40, 404),
    ("/control/file?org=acme&repo=web&path=missing", 404),
    ("/control/file?org=acme&repo=web&path=src", 422),
    ("/control/file?org=acme&repo=web&path=../x", 400),
    ("/control/file?org=acme&repo=web&oid=xyz", 400),
    ("/control/repo?org=acme&repo=nope", 404),
])
def test_reading_the_store_reports_bad_queries(devserver, path, status):
    with pytest.raises(ControlError) as err:
        devserver.control.request("GET", path)
    assert err.value.status == status and err.value.message


@pytest.mark.parametrize("prune", [False, True])
def test_pruning_of_emptied_directories_can_be_switched_per_test(devserver, stub, pb, prune):
    m, control = pb[0], devserver.control
    assert control.options() == {"prune_empty_dirs": False}
    control.set_prune_empty_dirs(prune)
    change_id = main_commit(stub, m).change_id
    stub.ApplyOps(m.ApplyOpsRequest(repo_id=REPO, change_id=change_id, ops=[
        m.ApplyOp(delete_path=m.DeletePathOp(path="src/lib/util.py")),
        m.ApplyOp(move_path=m.MovePathOp(from_path="docs/empty", to_path="empty"))]), metadata=KEY)
    files = control.files("acme", "web", change=change_id.value.hex())
    gone = {"src/lib/util.py", "docs/empty"} | ({"src/lib", "docs"} if prune else set())
    assert gone.isdisjoint(files) and "src/main.py" in files and files["empty"][0] == "dir"
    if not prune:
        assert files["src/lib"] == ("dir", "40000", "4b825dc642cb6eb9a060e54bf8d69288fbee4904")
    control.reset(store=True)
    assert control.options() == {"prune_empty_dirs": False}


def test_pruning_can_be_on_from_the_start(pb):
    m, rpc = pb
    with DevServer.start(prune_empty_dirs=True) as server:
        assert server.control.options() == {"prune_empty_dirs": True}
        with grpc.insecure_channel(server.grpc) as channel:
            stub = rpc.VCSServiceStub(channel)
            change_id = main_commit(stub, m).change_id
            stub.ApplyOps(m.ApplyOpsRequest(repo_id=REPO, change_id=change_id, ops=[
                m.ApplyOp(delete_path=m.DeletePathOp(path="src/lib/util.py"))]), metadata=KEY)
        assert "src/lib" not in server.control.files("acme", "web", change=change_id.value.hex())
        server.control.reset(store=True)
        assert server.control.options() == {"prune_empty_dirs": True}


def test_options_refuse_unknown_names_and_values(devserver):
    for body in [{"prune": True}, {"prune_empty_dirs": "yes"}]:
        with pytest.raises(ControlError) as err:
            devserver.control.request("POST", "/control/options", body)
        assert err.value.status == 400
    assert devserver.control.options() == {"prune_empty_dirs": False}
