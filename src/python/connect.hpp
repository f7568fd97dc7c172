// `_NativeKivoFileSystem.connect`: from a snapshot of a KivoConfig to a running engine.
//
// The call (filesystem.cpp) checks its argument, copies the KivoConfig and hands connect_work
// over to the bridge. The work, on a runtime worker and without the interpreter lock, turns the
// snapshot into an EngineConfig (engine_config_from: starting revisions, mount filter, access
// mode, the one organisation with its key in a zeroizing buffer, disk cache, the two endpoints;
// the first refusal ends it as a ValueError) and builds the engine, whose error is converted
// like every filesystem error; the path filesystem is built over it and the engine registered
// for the store at exit (engine_keeper.hpp). Nothing here touches the disk or the network;
// building the engine creates its local directories and makes no request. Every call builds its
// own engine.
#pragma once

#include <string>

#include "core/kivo_ll/engine_config.hpp"
#include "platform/expected.hpp"
#include "platform/rt/task.hpp"
#include "python/bridge.hpp"
#include "python/config.hpp"
#include "python/filesystem.hpp"

namespace kivo::py {

// The engine's configuration: EngineConfig::defaults() with the snapshot's settings. Consumes
// the snapshot (its key moves into the organisation entry). Needs no interpreter lock.
platform::Expected<core::ll::EngineConfig, PendingError> engine_config_from(KivoConfigValue snapshot);

// The whole of connect's work: the configuration, then the engine and its path filesystem.
platform::rt::Task<Outcome<MountedFilesystem>> connect_work(KivoConfigValue snapshot);

}  // namespace kivo::py
