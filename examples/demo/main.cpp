// The example host: uses the library the way the terrain application does.
//
//   vorn_demo [--input heights.png | --input heights.raw --size WxH]
//             [--size WxH] [--seed N] [--out DIR] [--library PATH]
//             [--mesh FILE.obj] [--points FILE]
//
// It loads the library with dlopen, lists the GPUs the library accepts,
// creates the processor queue with callbacks that draw a progress bar and print
// messages, prints the queue's device record, and runs each operation of its
// table on the terrain (generated from a fixed seed, or read from --input),
// writing every result as a 16-bit grayscale PNG image into demo-out/ with a
// one-line summary (status and time). The terrain itself is written as
// demo-out/terrain.png. Every height result is also written as shaded relief
// (demo-out/<name>_shaded.png, lit by Shade).
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo.hpp"
#include "heightfield.hpp"
#include "vorn/vorn.h"

namespace {

// ---- Settings -------------------------------------------------------------------------

constexpr std::int32_t default_size = 512;       // cells along each side of the generated terrain
// Used only when --seed is absent, so runs without it produce the same terrain.
constexpr std::uint32_t default_seed = 20240611; // the fixed seed of the generated terrain
constexpr int progress_bar_width = 40;            // characters
constexpr double mib = 1024.0 * 1024.0;

// width and height are always set together by --size: both empty or both present.
struct Options {
  std::optional<std::string> input;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::uint32_t seed = default_seed;
  std::string out = "demo-out";
  std::optional<std::string> library;
};

// Exits with status 2, apart from status 1 for failed operations or runtime errors.
[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "vorn_demo: %s\n"
               "usage: vorn_demo [--input FILE.png | --input FILE.raw --size WxH] [--size WxH] [--seed N]\n"
               "                 [--out DIR] [--library PATH] [--mesh FILE.obj] [--points FILE]\n",
               problem);
  std::exit(2);
}

// Every option takes a value, so each step consumes two arguments, and a trailing option with no
// value goes to usage. A later repeat of an option overwrites the earlier one. A --seed that
// std::stoul rejects throws, which main catches and reports with status 1.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--input") {
      options.input = value;
    } else if (arg == "--size") {
      int w = 0, h = 0;
      // "640x480" gives two conversions, 640 and 480; "640" gives one and goes to usage.
      if (std::sscanf(value.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) usage("--size takes WxH");
      options.width = w;
      options.height = h;
    } else if (arg == "--seed") {
      options.seed = static_cast<std::uint32_t>(std::stoul(value));
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--library") {
      options.library = value;
    } else if (take_mesh_option(arg, value)) {
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  return options;
}

// ---- The library ------------------------------------------------------------------------

// The exports, looked up by name as the host application does.
struct Library {
  // The function pointers below point into this handle, so they are valid only until main's
  // dlclose.
  void* handle = nullptr;
  decltype(&GetDevices) get_devices = nullptr;
  decltype(&FreeDevices) free_devices = nullptr;
  decltype(&CreateSyclQueue) create_queue = nullptr;
  decltype(&DestroySyclQueue) destroy_queue = nullptr;
  decltype(&GetDeviceInfo) get_device_info = nullptr;
  decltype(&FreeDeviceInfo) free_device_info = nullptr;
};


// Next to the executable first, then where the build put it.
std::string library_path(const Options& options) {
  // --library wins. Otherwise /proc/self/exe gives the executable's path, and VORN_DEMO_LIBRARY is
  // used when that link cannot be read or no library sits beside it. The error_code overloads keep
  // filesystem failures from throwing.
  if (options.library) return *options.library;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path beside = self.parent_path() / VORN_DEMO_LIBRARY_NAME;
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return VORN_DEMO_LIBRARY;
}

Library load_library(const std::string& path) {
  Library library;
  // RTLD_NOW resolves every undefined symbol at load, so a missing dependency fails here with
  // dlerror's text rather than at a later call. RTLD_LOCAL keeps the library's symbols out of the
  // global namespace.
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) throw std::runtime_error(std::string("cannot load the library: ") + dlerror());
  library.get_devices = export_of<decltype(&GetDevices)>(library.handle, "GetDevices");
  library.free_devices = export_of<decltype(&FreeDevices)>(library.handle, "FreeDevices");
  library.create_queue = export_of<decltype(&CreateSyclQueue)>(library.handle, "CreateSyclQueue");
  library.destroy_queue = export_of<decltype(&DestroySyclQueue)>(library.handle, "DestroySyclQueue");
  library.get_device_info = export_of<decltype(&GetDeviceInfo)>(library.handle, "GetDeviceInfo");
  library.free_device_info = export_of<decltype(&FreeDeviceInfo)>(library.handle, "FreeDeviceInfo");
  return library;
}

// The host's word for each device kind; a device string starts with it.
const char* kind_word(std::int32_t kind) {
  switch (kind) {
    case VORN_DEVICE_NATIVE_CPU: return "Cpu";
    case VORN_DEVICE_CPU: return "CpuAccelerated";
    case VORN_DEVICE_INTEGRATED_GPU: return "GpuIntegrated";
    case VORN_DEVICE_DISCRETE_GPU: return "GpuDiscrete";
    case VORN_DEVICE_OTHER: return "Accelerator";
    default: return "?";
  }
}

void print_record(const DeviceRecord& r) {
  std::printf("  %-14s %s / %s / %s / id %s%s\n", kind_word(r.kind), r.backend, r.vendor, r.name, r.device_id_text,
              r.driver_outdated ? "  (driver outdated: update it to use this GPU)" : "");
}

// ---- Callbacks ----------------------------------------------------------------------------

bool bar_open = false;  // a progress bar is drawn on the current line

// Each callback that prints text calls this first, so a message never continues a half-drawn bar's
// line.
void end_bar() {
  if (bar_open) std::printf("\n");
  bar_open = false;
}

void draw_progress(double percent) {
  // Rounds to the nearest character: 37.5 % gives 15.5, which truncates to 15 '#'. "%-*.*s" prints
  // that many '#' padded to the bar width, and '\r' redraws the same line.
  const int filled = static_cast<int>(percent / 100.0 * progress_bar_width + 0.5);
  std::printf("\r  [%-*.*s] %5.1f %%", progress_bar_width, filled,
              "########################################", percent);
  std::fflush(stdout);
  bar_open = true;
  if (percent >= 100.0) end_bar();
}

// Always answers 0.
std::uint8_t never_cancel() { return 0; }

void print_info(const char* message) {
  end_bar();
  std::printf("  info: %s\n", message);
}

void print_error(const char* message) {
  end_bar();
  std::printf("  error: %s\n", message);
}

void print_reserve(std::uint64_t bytes) {
  end_bar();
  std::printf("  reserving %.1f MiB of host memory\n", static_cast<double>(bytes) / mib);
}

void print_release(std::uint64_t bytes) {
  end_bar();
  std::printf("  releasing %.1f MiB of host memory\n", static_cast<double>(bytes) / mib);
}

void unused() {}

// Positional aggregate initialisation, so the order must follow HostCallbacks' members; print_info
// fills two slots. As a namespace-scope object it outlives the queue that receives its address.
constexpr HostCallbacks callbacks = {draw_progress, never_cancel,  print_info,   print_info,
                                     print_error,   print_reserve, print_release, unused};

// ---- Operations ----------------------------------------------------------------------------

const char* status_text(std::int32_t status) {
  // Any other status prints "?".
  switch (status) {
    case 0: return "done";
    case 1: return "cancelled";
    case 2: return "not enough device memory";
    case 3: return "error";
    default: return "?";
  }
}

// The operations to run, in order: every family's entries.
std::vector<DemoOperation> all_operations() {
  // Families are appended in this fixed order, so the lighting entries run last.
  std::vector<DemoOperation> operations;
  for (const std::span<const DemoOperation> family :
       {median_filter_operations(), thermal_operations(), dune_operations(), generator_operations(),
        mesh_operations(), flow_operations(), color_transport_operations(), erosion_operations(),
        debris_operations(), lighting_operations()})
    operations.insert(operations.end(), family.begin(), family.end());
  return operations;
}

}  // namespace

// Set before the operations loop, so it holds the output directory while the operations run.
std::string demo_output_directory;

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const std::string path = library_path(options);
    const Library library = load_library(path);
    std::printf("Loaded %s\n", path.c_str());

    std::printf("Devices the library accepts:\n");
    DeviceRecord* devices = nullptr;
    std::int32_t count = 0;
    // The records must be released with the same library's FreeDevices, which happens once they
    // have been printed.
    library.get_devices(&devices, &count);
    if (devices == nullptr) throw std::runtime_error("GetDevices could not enumerate the devices");
    if (count == 0) std::printf("  (no GPU; the processor queue is always available)\n");
    for (std::int32_t i = 0; i < count; ++i) print_record(devices[i]);
    library.free_devices(devices);

    std::printf("Creating the \"cpu\" queue\n");
    // The "cpu" queue is requested whatever devices were listed.
    VornQueue* queue = library.create_queue("cpu", &callbacks);
    if (queue == nullptr) throw std::runtime_error("CreateSyclQueue(\"cpu\") made no queue");
    DeviceRecord* info = library.get_device_info(queue);
    if (info == nullptr) throw std::runtime_error("GetDeviceInfo failed");
    std::printf("Queue device:\n");
    print_record(*info);
    library.free_device_info(info);

    Grid terrain;
    // No --input generates terrain, defaulting to 512×512. A name ending in ".raw" is read as raw
    // floats and needs --size. Any other name is read as PNG, and --size is then ignored.
    if (!options.input) {
      terrain = generate_terrain(options.width.value_or(default_size), options.height.value_or(default_size),
                                 options.seed);
      std::printf("Generated a %dx%d terrain (seed %u)\n", terrain.width, terrain.height, options.seed);
    } else if (options.input->ends_with(".raw")) {
      // A width implies a height, since --size sets both.
      if (!options.width) throw std::runtime_error("a raw input needs --size WxH");
      terrain = read_raw(*options.input, *options.width, *options.height);
      std::printf("Read %s (%dx%d float32)\n", options.input->c_str(), terrain.width, terrain.height);
    } else {
      terrain = read_png(*options.input);
      std::printf("Read %s (%dx%d)\n", options.input->c_str(), terrain.width, terrain.height);
    }
    // Succeeds when the directory already exists; a filesystem_error on failure reaches the catch
    // below.
    std::filesystem::create_directories(options.out);
    demo_output_directory = options.out;
    const std::string terrain_path = options.out + "/terrain.png";
    write_png(terrain_path, terrain);
    std::printf("Wrote %s\n", terrain_path.c_str());

    int failed = 0;
    for (const DemoOperation& op : all_operations()) {
      // Pre-sized to the terrain; operations may replace it.
      Grid result(terrain.width, terrain.height);
      const auto start = std::chrono::steady_clock::now();
      const std::int32_t status = op.run(library.handle, queue, callbacks, terrain, result);
      // Times only op.run, not the PNG writing or the shading.
      const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
      // Closes a bar an operation left short of 100 %.
      end_bar();
      std::string output = "-";
      // Only status 0 writes images. Any other status counts as a failure and shows "-" as the
      // output.
      if (status == 0) {
        output = options.out + "/" + op.name + ".png";
        write_png(output, result);
        Grid relief;
        // A nonzero Shade status skips the shaded image without counting as a failed operation.
        if (op.height_result && shaded_relief(library.handle, queue, callbacks, result, relief) == 0)
          write_png(options.out + "/" + op.name + "_shaded.png", relief);
      } else {
        ++failed;
      }
      std::printf("%-40s status %d (%s)  %9.1f ms  %s\n", op.name, status, status_text(status), elapsed.count(),
                  output.c_str());
    }

    // Destroyed before dlclose, because destroy_queue's code lives in the library.
    library.destroy_queue(queue);
    dlclose(library.handle);
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    // Ends any open bar so the error starts on its own line.
    end_bar();
    std::fprintf(stderr, "vorn_demo: %s\n", e.what());
    return 1;
  }
}
