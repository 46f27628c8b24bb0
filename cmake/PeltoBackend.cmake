# The backend's four lowest layers and the libraries they need, declared once for the
# launcher's build (src/CMakeLists.txt) and the fuzz build (fuzz/CMakeLists.txt).
#
#   include(cmake/PeltoBackend.cmake)       finds the libraries, brings in pelto_add_layer and
#                                            pelto_build_setting, declares the artifact key
#   pelto_add_backend_layers(<src folder>)   pelto_util ← pelto_signature ← pelto_install ←
#                                            pelto_services;
#                                            install/build_settings.cpp gets
#                                            PELTO_ARTIFACT_PUBLIC_KEY, util/version.cpp the
#                                            project's version
include(${CMAKE_CURRENT_LIST_DIR}/PeltoLayers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/PeltoBuildDefaults.cmake)

# The minisign public key that release artifacts are checked against. A build for the
# real release channel passes its own: -DPELTO_ARTIFACT_PUBLIC_KEY=RW...
pelto_build_setting(PELTO_ARTIFACT_PUBLIC_KEY artifactPublicKey "minisign public key of release artifacts")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(ZLIB REQUIRED)

function(pelto_add_backend_layers source_root)
  # Small shared helpers: files, text, JSON, time stamps, the HTTP client.
  pelto_add_layer(pelto_util
    SOURCE_ROOT ${source_root}
    FOLDERS util
    LINKS fmt::fmt nlohmann_json::nlohmann_json CURL::libcurl Threads::Threads)
  # The program's version, from project(): read by util/version.cpp alone.
  set_source_files_properties(${source_root}/util/version.cpp PROPERTIES COMPILE_DEFINITIONS
    "PELTO_VERSION=\"${PROJECT_VERSION}\"")

  # minisign signatures: of the apps' artifacts (the install engine) and of the launcher's own
  # updates (the webview framework).
  pelto_add_layer(pelto_signature
    SOURCE_ROOT ${source_root}
    FOLDERS signature
    LINKS pelto_util PkgConfig::SODIUM)

  # The install engine: data root, settings, .env files, plans and their executor, downloads,
  # archives, runtime packages, the local PostgreSQL cluster, the process runner, the log.
  pelto_add_layer(pelto_install
    SOURCE_ROOT ${source_root}
    FOLDERS install
    LINKS pelto_signature OpenSSL::Crypto PkgConfig::ARCHIVE PkgConfig::LIBZIP PkgConfig::ZSTD
          ZLIB::ZLIB)
  # Only build_settings.cpp reads the artifact key; a new key rebuilds that file alone.
  set_source_files_properties(${source_root}/install/build_settings.cpp PROPERTIES COMPILE_DEFINITIONS
    "PELTO_ARTIFACT_PUBLIC_KEY=\"${PELTO_ARTIFACT_PUBLIC_KEY}\"")

  # App supervision and the local services (services/): supervise, watchdog, local_api, bravik,
  # auto_update, drivers, adb. A service split into files of its own keeps its public header in
  # services/ and the rest in a folder of its name.
  pelto_add_layer(pelto_services
    SOURCE_ROOT ${source_root}
    FOLDERS services
    LINKS pelto_install)
endfunction()
