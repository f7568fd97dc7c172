"""The awaitable bridge: results and errors delivered to the caller's loop, cancellation, loops
that close or live on other threads, batching of completions."""
import asyncio
import sys
import threading

import pytest
import kivo_test_hooks as hooks

import _native


async def until(predicate, timeout=20.0):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        assert loop.time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.005)


@pytest.mark.asyncio
async def test_results_reach_python_as_their_values():
    assert await hooks.value("unit") == ()
    assert await hooks.value("bytes") == b"hi\x00\xff"
    assert await hooks.value("true") is True
    assert await hooks.value("text") == "caf\u00e9"
    assert await hooks.value("texts") == ["b", "a"]

    stat = await hooks.value("stat")
    assert type(stat) is _native.FsStat
    assert (stat.is_file, stat.is_directory, stat.is_symbolic_link) == (False, True, False)
    assert (stat.mode, stat.size, stat.mtime_ms) == (493, 4096, -1500.0)

    change = await hooks.value("change")
    assert type(change) is _native.ChangeInfo
    assert (change.change_id, change.commit_oid) == ("z" * 32, "a" * 40)
    changes = await hooks.value("changes")
    assert [(c.change_id, c.commit_oid) for c in changes] == [("k" * 32, "1" * 40), ("l" * 32, "2" * 40)]

    result = await hooks.value("exec")
    assert type(result) is _native.ExecResult
    assert (result.stdout, result.stderr, result.exit_code) == (b"ok", b"", -3)
    assert result.stdout is result.stdout


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "kind",
    ["ValueError", "FileNotFoundError", "FileExistsError", "IsADirectoryError", "NotADirectoryError",
     "NotImplementedError", "OSError", "RuntimeError"],
)
async def test_errors_are_raised_as_the_builtin_class_with_the_message_alone(kind):
    with pytest.raises(BaseException) as info:
        await hooks.fail(kind, "path not found: /a/\u00e9")
    assert type(info.value).__name__ == kind
    assert type(info.value).__module__ == "builtins"
    assert str(info.value) == "path not found: /a/\u00e9"
    if isinstance(info.value, OSError):
        assert (info.value.errno, info.value.strerror, info.value.filename) == (None, None, None)


@pytest.mark.asyncio
@pytest.mark.parametrize("message, shown", [("table lost its root", "table lost its root"), ("", "unknown error")])
async def test_a_panic_in_the_work_raises_the_task_panic_exception(message, shown, capfd):
    with pytest.raises(Exception) as info:
        await hooks.panic_in_task(message)
    assert str(info.value) == "background operation panicked: " + shown
    assert "The application panicked (crashed)." in capfd.readouterr().err


def test_a_panic_in_the_call_itself_is_a_base_exception_not_an_exception(capfd):
    with pytest.raises(BaseException) as info:
        hooks.panic_in_call("broken invariant")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "broken invariant"
    err = capfd.readouterr().err
    assert "The application panicked (crashed).\nMessage:  broken invariant\nLocation: " in err


def test_without_a_running_loop_the_call_raises_and_starts_nothing():
    with pytest.raises(RuntimeError, match="no running event loop"):
        hooks.hold("never")
    assert hooks.counters("never")["started"] == 0


@pytest.mark.asyncio
async def test_cancelling_the_awaiting_task_stops_the_work_at_its_suspension_point():
    fut = hooks.hold("cancelled")

    async def waiter():
        return await fut

    task = asyncio.ensure_future(waiter())
    await asyncio.sleep(0)  # the task now awaits the Future
    await until(lambda: hooks.counters("cancelled")["started"] == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert fut.cancelled()
    await until(lambda: hooks.counters("cancelled")["dropped"] == 1)
    # A permit given now is not taken by the dropped work: the next work at its gate gets it.
    hooks.release("cancelled", 1)
    assert hooks.counters("cancelled")["finished"] == 0
    assert await hooks.hold("next", "cancelled") == "next"


@pytest.mark.asyncio
async def test_cancelling_a_call_held_by_the_service_is_seen_by_the_service():
    hooks.service_hold_blobs()
    fut = hooks.service_blob()

    async def waiter():
        return await fut

    task = asyncio.ensure_future(waiter())
    assert await asyncio.to_thread(hooks.service_wait_calls, 1)
    assert hooks.service_last_status() == -1
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The service's handler finds its client gone: CANCELLED.
    await until(lambda: hooks.service_last_status() != -1)
    assert hooks.service_last_status() == 1
    assert fut.cancelled()


@pytest.mark.asyncio
async def test_a_future_never_awaited_still_completes():
    fut = hooks.hold("unawaited")
    hooks.release("unawaited", 1)
    await until(fut.done)
    assert fut.result() == "unawaited"


def test_a_loop_closed_during_a_call_prints_its_error_and_nothing_else_happens(capfd, monkeypatch):
    loop = asyncio.new_event_loop()

    async def start():
        return hooks.hold("orphan")

    # The binding prints through sys.excepthook, on its own thread. The test waits until that print
    # is done and only then reads what was printed: reading (and so emptying) the captured output
    # while another thread writes to it loses what was written in between.
    printed = threading.Event()

    def hook(kind, value, tb, print_it=sys.excepthook):
        print_it(kind, value, tb)
        if kind is RuntimeError and str(value) == "Event loop is closed":
            printed.set()

    monkeypatch.setattr(sys, "excepthook", hook)
    fut = loop.run_until_complete(start())
    loop.close()
    # The work waits at a gate nobody else uses: it ends only now, after the close.
    assert hooks.counters("orphan")["finished"] == 0
    hooks.release("orphan", 1)
    assert printed.wait(120), "no completion error printed"  # a bound only a hang meets
    assert "RuntimeError: Event loop is closed" in capfd.readouterr().err
    assert hooks.counters("orphan")["finished"] == 1
    assert not fut.done()


def test_calls_from_two_threads_complete_on_their_own_loops():
    results = {}

    def run(name):
        async def main():
            loop = asyncio.get_running_loop()
            futs = [hooks.value("text") for _ in range(50)]
            assert all(f.get_loop() is loop for f in futs)
            results[name] = await asyncio.gather(*futs)

        asyncio.run(main())

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {"a": ["caf\u00e9"] * 50, "b": ["caf\u00e9"] * 50}


class CountingLoop(asyncio.SelectorEventLoop):
    wakeups = 0

    def call_soon_threadsafe(self, *args, **kwargs):
        CountingLoop.wakeups += 1
        return super().call_soon_threadsafe(*args, **kwargs)


def test_completions_that_pile_up_reach_the_loop_in_one_batch():
    loop = CountingLoop()
    try:
        async def main():
            futs = [hooks.hold(str(i), "batch") for i in range(200)]
            CountingLoop.wakeups = 0
            assert hooks.release_and_wait("batch", 200)
            return await asyncio.gather(*futs)

        assert loop.run_until_complete(main()) == [str(i) for i in range(200)]
        assert CountingLoop.wakeups <= 3
    finally:
        loop.close()


# ---- works started in the call (hand_over_eager): they run until they end or wait

@pytest.mark.asyncio
@pytest.mark.parametrize("free_permit", [True, False], ids=["ends-in-the-call", "waits"])
@pytest.mark.parametrize("how", ["await", "gather", "wait_for"])
async def test_a_work_started_in_the_call_is_an_awaitable_like_any_other(free_permit, how):
    if free_permit:
        hooks.release("tag", 1)
    fut = hooks.eager_hold("tag")
    after = hooks.counters("tag")
    assert after["started"] == 1  # started in the call itself
    assert after["finished"] == (1 if free_permit else 0)
    assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
    assert fut.done() is free_permit  # one that ended in the call comes back done
    if not free_permit:
        hooks.release("tag", 1)
    if how == "await":
        assert await fut == "tag"
    elif how == "gather":
        assert await asyncio.gather(fut, fut) == ["tag", "tag"]
    else:
        assert await asyncio.wait_for(fut, 20) == "tag"


@pytest.mark.asyncio
async def test_a_work_that_ended_in_the_call_refuses_cancellation_and_keeps_its_result():
    hooks.release("kept", 1)
    fut = hooks.eager_hold("kept")
    assert not fut.cancel()  # done already, as any done Future
    assert not fut.cancelled()
    assert await fut == "kept"
    fut = hooks.eager_fail("path not found: /b")
    assert not fut.cancel()
    with pytest.raises(FileNotFoundError, match="^path not found: /b$"):
        await fut


@pytest.mark.asyncio
async def test_cancelling_a_work_started_in_the_call_that_waits_stops_it():
    fut = hooks.eager_hold("cancelled")
    task = asyncio.ensure_future(fut)
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await until(lambda: hooks.counters("cancelled")["dropped"] == 1)
    hooks.release("cancelled", 1)
    assert await hooks.eager_hold("next", "cancelled") == "next"


@pytest.mark.asyncio
async def test_failures_of_a_work_started_in_the_call_are_raised_by_awaiting(capfd):
    fut = hooks.eager_fail("path not found: /a")  # no exception from the call
    with pytest.raises(FileNotFoundError, match="^path not found: /a$"):
        await fut
    fut = hooks.eager_panic("lost the table")
    with pytest.raises(Exception) as info:
        await fut
    assert str(info.value) == "background operation panicked: lost the table"
    assert "The application panicked (crashed)." in capfd.readouterr().err


@pytest.mark.asyncio
async def test_many_works_that_end_in_the_call_complete_in_later_rounds_too():
    for round_ in range(3):
        hooks.release("many", 200)
        futs = [hooks.eager_hold(f"{round_}-{i}", "many") for i in range(200)]
        assert await asyncio.gather(*futs) == [f"{round_}-{i}" for i in range(200)]


def test_works_that_end_in_the_call_complete_on_a_second_loop_of_the_thread():
    for _ in range(2):
        loop = asyncio.new_event_loop()
        try:
            async def main():
                hooks.release("pair", 2)
                return await asyncio.gather(hooks.eager_hold("a", "pair"), hooks.eager_hold("b", "pair"))

            assert loop.run_until_complete(main()) == ["a", "b"]
        finally:
            loop.close()
