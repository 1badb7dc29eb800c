#pragma once

// The settings a deployment builds the program with. They live in one translation unit,
// generated from src/deployment.cpp.in, so a build with other settings recompiles that file
// alone and relinks.

namespace parlowen::build_config {

// Host that serves the catalogue's model files and the engine archive (-DPARLOWEN_MODEL_HOST=...).
extern const char* const kModelHost;
// The program's version (the project's version unless the release step gives another).
extern const char* const kVersion;
// Product name and description of the package information.
extern const char* const kProductName;
extern const char* const kDescription;
// Application identifier (-DPARLOWEN_APP_ID=...), checked when configuring.
extern const char* const kAppId;
// Host of the update feed (-DPARLOWEN_RELEASE_HOST=...).
extern const char* const kReleaseHost;
// Base64 of the minisign public-key file that verifies updates (-DPARLOWEN_UPDATER_PUBKEY=...).
extern const char* const kUpdaterPubkey;
// SHA-256 of the llama-server release archive on the model host (-DPARLOWEN_ENGINE_SHA256=...);
// while empty, the engine install refuses to download.
extern const char* const kEngineSha256;

}  // namespace parlowen::build_config
