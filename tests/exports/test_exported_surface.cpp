// The shared library as the host application sees it: loaded with dlopen, its
// exports found by their plain names, nothing else visible, and the process
// left intact when it is unloaded again.
//
// VORN_LIBRARY_PATH (the built library), VORN_PUBLIC_HEADER (vorn/vorn.h)
// and VORN_NM (the binutils nm) come from the build.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "vorn/vorn.h"

namespace {

// Every function the library exports so far. Each operation family adds its
// exports here and declares them in the public header.
const std::set<std::string> exports = {
    "CreateSyclQueue", "DestroySyclQueue", "FreeDeviceInfo", "FreeDevices", "GetDeviceInfo", "GetDevices",
    "MedianFilter",    "ThermalShaper_Process", "ThermalSimulation",
    "DuneSimulation",  "StampInstancer_Populate", "Cellular3D_Render",
    "MeshRasterizer_ComputeTangentSpaceNormals", "MeshRasterizer_RenderMesh",
    "MeshRasterizer_RenderMeshWithTriplanarDisplacement", "MeshRasterizer_RenderPointCloud",
    "FlowSimulation",  "ColorTransportSimulation",
    "ParallelErosionSimulation",
    "DebrisSimulation",
    "Shade",           "SunLightIntegral",
};

// The names `nm -D --defined-only` lists for the library.
std::set<std::string> defined_dynamic_symbols() {
  const std::string command = std::string(VORN_NM) + " -D --defined-only '" + VORN_LIBRARY_PATH + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    // "<address> <type> <name>"
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  return names;
}

// The names of the functions the public header declares: each declaration
// starts a line with VORN_API and names the function before its '('.
std::set<std::string> declared_functions() {
  std::ifstream in(VORN_PUBLIC_HEADER);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VORN_API ")) continue;
    std::size_t end = line.find('(');
    if (end == std::string::npos) continue;
    while (end > 0 && line[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) --begin;
    names.insert(line.substr(begin, end - begin));
  }
  return names;
}

TEST(ExportedSurface, ExactlyTheExportsAreVisible) {
  EXPECT_EQ(defined_dynamic_symbols(), exports);
}

TEST(ExportedSurface, ThePublicHeaderDeclaresEveryExport) {
  EXPECT_EQ(declared_functions(), exports);
}

// Opens the library for one test and closes it again.
class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(VORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  template <typename Function>
  Function* find(const char* name) {
    return reinterpret_cast<Function*>(dlsym(handle_, name));
  }

  void* handle_ = nullptr;
};

TEST_F(LoadedLibrary, EveryExportResolvesByItsPlainName) {
  for (const std::string& name : exports) {
    SCOPED_TRACE(name);
    EXPECT_NE(dlsym(handle_, name.c_str()), nullptr) << dlerror();
  }
}

void ignore_progress(double) {}
std::uint8_t never_cancel() { return 0; }
void ignore_message(const char*) {}
void ignore_memory(std::uint64_t) {}
void ignore_reserved() {}

constexpr HostCallbacks quiet_callbacks = {ignore_progress, never_cancel,  ignore_message, ignore_message,
                                           ignore_message,  ignore_memory, ignore_memory,  ignore_reserved};

// The device API through the loaded library, including the arguments the
// library must refuse without failing.
TEST_F(LoadedLibrary, DeviceApiRoundTrip) {
  auto* get_devices = find<decltype(GetDevices)>("GetDevices");
  auto* free_devices = find<decltype(FreeDevices)>("FreeDevices");
  auto* create_queue = find<decltype(CreateSyclQueue)>("CreateSyclQueue");
  auto* destroy_queue = find<decltype(DestroySyclQueue)>("DestroySyclQueue");
  auto* get_info = find<decltype(GetDeviceInfo)>("GetDeviceInfo");
  auto* free_info = find<decltype(FreeDeviceInfo)>("FreeDeviceInfo");
  ASSERT_TRUE(get_devices && free_devices && create_queue && destroy_queue && get_info && free_info);

  std::streambuf* cerr_buffer = std::cerr.rdbuf();
  DeviceRecord* devices = nullptr;
  std::int32_t count = -1;
  get_devices(&devices, &count);
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(count, 0) << "the host processor is never listed";
  free_devices(devices);
  get_devices(nullptr, nullptr);

  EXPECT_EQ(create_queue(nullptr, &quiet_callbacks), nullptr);
  EXPECT_EQ(create_queue("cpu", nullptr), nullptr);
  EXPECT_EQ(create_queue("GpuDiscrete/HIP", &quiet_callbacks), nullptr);
  VornQueue* queue = create_queue("cpu", &quiet_callbacks);
  ASSERT_NE(queue, nullptr);
  DeviceRecord* info = get_info(queue);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->kind, VORN_DEVICE_NATIVE_CPU);
  EXPECT_STREQ(info->backend, "Native");
  free_info(info);
  destroy_queue(queue);
  EXPECT_EQ(get_info(nullptr), nullptr);
  destroy_queue(nullptr);
  free_info(nullptr);
  std::cerr.rdbuf(cerr_buffer);
}

// CreateSyclQueue points std::cerr at the library's null stream; unloading
// the library must give std::cerr its buffer back rather than leave it on a
// destroyed one.
TEST(Unloading, GivesStandardErrorItsBufferBack) {
  std::streambuf* original = std::cerr.rdbuf();
  void* handle = dlopen(VORN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* create_queue = reinterpret_cast<decltype(CreateSyclQueue)*>(dlsym(handle, "CreateSyclQueue"));
  auto* destroy_queue = reinterpret_cast<decltype(DestroySyclQueue)*>(dlsym(handle, "DestroySyclQueue"));
  ASSERT_TRUE(create_queue && destroy_queue);
  VornQueue* queue = create_queue("cpu", &quiet_callbacks);
  ASSERT_NE(queue, nullptr);
  EXPECT_NE(std::cerr.rdbuf(), original);
  destroy_queue(queue);
  ASSERT_EQ(dlclose(handle), 0);

  void* still_loaded = dlopen(VORN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (still_loaded != nullptr) {
    dlclose(still_loaded);
    GTEST_SKIP() << "the library stayed loaded after dlclose";
  }
  EXPECT_EQ(std::cerr.rdbuf(), original);
  std::cerr << "standard error works after the unload" << std::endl;
  EXPECT_TRUE(std::cerr.good());
  std::cerr.rdbuf(original);
}

}  // namespace
