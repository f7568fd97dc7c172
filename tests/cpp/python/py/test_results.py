"""The result classes as operations deliver them: read-only attributes, no instance dictionary."""
import pytest
import kivo_test_hooks as hooks


@pytest.mark.asyncio
async def test_result_attributes_cannot_be_assigned_or_deleted():
    stat = await hooks.value("stat")
    change = await hooks.value("change")
    result = await hooks.value("exec")
    for obj, attr in [(stat, "size"), (stat, "mtime_ms"), (change, "commit_oid"), (result, "stdout"),
                      (result, "exit_code")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
        with pytest.raises(AttributeError):
            delattr(obj, attr)
    for obj in (stat, change, result):
        with pytest.raises(AttributeError):
            obj.extra = 1


@pytest.mark.asyncio
async def test_property_reads_make_equal_values_and_members_give_the_same_object():
    stat = await hooks.value("stat")
    assert stat.size == stat.size and stat.mtime_ms == stat.mtime_ms
    result = await hooks.value("exec")
    assert result.stderr is result.stderr
    assert result.stderr == b""
