// The example host: uses the library the way the terrain application does.
//
//   vorn_demo [--input heights.png | --input heights.raw --size WxH]
//             [--size WxH] [--seed N] [--out DIR] [--library PATH]
//
// It loads the library with dlopen, lists the GPUs the library accepts,
// creates the processor queue with callbacks that draw a progress bar and print
// messages, prints the queue's device record, and runs each operation of its
// table on the terrain (generated from a fixed seed, or read from --input),
// writing every result as a 16-bit grayscale PNG image into demo-out/ with a
// one-line summary (status and time). The terrain itself is written as
// demo-out/terrain.png.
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

#include "debris_demo.hpp"
#include "heightfield.hpp"
#include "mesh_demo.hpp"
#include "parallel_erosion_demo.hpp"
#include "lighting_demo.hpp"
#include "vorn/vorn.h"

// Entries defined in the operation families' own files (<family>_demo.cpp):
// each runs its export on the terrain (or hands out a grid an earlier entry kept).
using DemoEntry = std::int32_t(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                               Grid& result);
DemoEntry demo_dune_heights, demo_dune_sand, demo_dune_streaks;
DemoEntry demo_stamp_heights, demo_stamp_ids, demo_cellular_heights, demo_cellular_ids;

namespace {

// ---- Settings -------------------------------------------------------------------------

constexpr std::int32_t default_size = 512;       // cells along each side of the generated terrain
constexpr std::uint32_t default_seed = 20240611; // the fixed seed of the generated terrain
constexpr int progress_bar_width = 40;            // characters
constexpr double mib = 1024.0 * 1024.0;

struct Options {
  std::optional<std::string> input;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::uint32_t seed = default_seed;
  std::string out = "demo-out";
  std::optional<std::string> library;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "vorn_demo: %s\n"
               "usage: vorn_demo [--input FILE.png | --input FILE.raw --size WxH] [--size WxH] [--seed N]\n"
               "                 [--out DIR] [--library PATH] [--mesh FILE.obj] [--points FILE]\n",
               problem);
  std::exit(2);
}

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
      if (std::sscanf(value.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) usage("--size takes WxH");
      options.width = w;
      options.height = h;
    } else if (arg == "--seed") {
      options.seed = static_cast<std::uint32_t>(std::stoul(value));
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--library") {
      options.library = value;
    } else if (mesh_demo::take_option(arg, value)) {
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  return options;
}

// ---- The library ------------------------------------------------------------------------

// The exports, looked up by name as the host application does.
struct Library {
  void* handle = nullptr;
  decltype(&GetDevices) get_devices = nullptr;
  decltype(&FreeDevices) free_devices = nullptr;
  decltype(&CreateSyclQueue) create_queue = nullptr;
  decltype(&DestroySyclQueue) destroy_queue = nullptr;
  decltype(&GetDeviceInfo) get_device_info = nullptr;
  decltype(&FreeDeviceInfo) free_device_info = nullptr;
};

template <typename Function>
void resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  if (function == nullptr) throw std::runtime_error(std::string("the library does not export ") + name);
}

// Next to the executable first, then where the build put it.
std::string library_path(const Options& options) {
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
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) throw std::runtime_error(std::string("cannot load the library: ") + dlerror());
  resolve(library.handle, "GetDevices", library.get_devices);
  resolve(library.handle, "FreeDevices", library.free_devices);
  resolve(library.handle, "CreateSyclQueue", library.create_queue);
  resolve(library.handle, "DestroySyclQueue", library.destroy_queue);
  resolve(library.handle, "GetDeviceInfo", library.get_device_info);
  resolve(library.handle, "FreeDeviceInfo", library.free_device_info);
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

void end_bar() {
  if (bar_open) std::printf("\n");
  bar_open = false;
}

void draw_progress(double percent) {
  const int filled = static_cast<int>(percent / 100.0 * progress_bar_width + 0.5);
  std::printf("\r  [%-*.*s] %5.1f %%", progress_bar_width, filled,
              "########################################", percent);
  std::fflush(stdout);
  bar_open = true;
  if (percent >= 100.0) end_bar();
}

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

constexpr HostCallbacks callbacks = {draw_progress, never_cancel,  print_info,   print_info,
                                     print_error,   print_reserve, print_release, unused};

// ---- Operations ----------------------------------------------------------------------------

const char* status_text(std::int32_t status) {
  switch (status) {
    case 0: return "done";
    case 1: return "cancelled";
    case 2: return "not enough device memory";
    case 3: return "error";
    default: return "?";
  }
}

// One operation of the demo: runs an export on the terrain and fills `result`
// (written as demo-out/<name>.png); returns the export's status. A height
// result is also shown as shaded relief (demo-out/<name>_shaded.png).
struct Operation {
  const char* name;
  std::int32_t (*run)(const Library& library, VornQueue* queue, const Grid& terrain, Grid& result);
  bool height_result = true;
};

// ThermalShaper_Process over a copy of the terrain (heights in [0, 1]): a
// feature size of 1/8 of the width (a six-level pyramid on 512 cells) and a
// cell ratio that makes the terrain's steeper slopes wear.
std::int32_t run_thermal_shaper(const Library& library, VornQueue* queue, const Grid& terrain, Grid& result) {
  decltype(&ThermalShaper_Process) shape = nullptr;
  resolve(library.handle, "ThermalShaper_Process", shape);
  result = terrain;
  const ThermalShaperParameters parameters{terrain.width, terrain.height, /*terrain_size=*/1.0f,
                                           /*height_scale=*/2.0f, /*feature_size=*/0.125f, /*blend=*/1.0f,
                                           /*strength=*/-1.0f, /*detail_gain=*/1.0f};
  return shape(queue, result.cells.data(), nullptr, &parameters, &callbacks);
}

// ThermalSimulation over a copy of the terrain, read as heights of 0 to 1 on
// ground 4 units wide (a cell is 1/128 unit wide at 512 cells, so the slopes
// lie well above a 30-degree talus): six pyramid levels (feature size 1/2
// unit), amount 0.05 and a gentle weathering rate, which wears the slopes
// and fills the valleys with loose material without levelling the relief.
// It writes the new heights; the sediment and weathering it returns are kept
// for the two entries after it.
Grid thermal_sediment;
Grid thermal_weathering;

std::int32_t run_thermal(const Library& library, VornQueue* queue, const Grid& terrain, Grid& result) {
  decltype(&ThermalSimulation) simulate = nullptr;
  resolve(library.handle, "ThermalSimulation", simulate);
  result = terrain;
  thermal_sediment = Grid(terrain.width, terrain.height);
  thermal_weathering = Grid(terrain.width, terrain.height);
  const ThermalParameters parameters{terrain.width, terrain.height, /*amount=*/0.05f, /*weathering_rate=*/2.0f,
                                     /*weathering_focus=*/0.4f, /*talus_angle=*/30.0f, /*feature_size=*/0.5f,
                                     /*terrain_size=*/4.0f, /*height_scale=*/1.0f, /*removal_strength=*/0.0f,
                                     /*use_weathering_mask=*/0, /*use_removal_map=*/0, {0, 0}};
  return simulate(queue, result.cells.data(), thermal_sediment.cells.data(), thermal_weathering.cells.data(), nullptr,
                  nullptr, &parameters, &callbacks);
}

std::int32_t thermal_sediment_of_run(const Library&, VornQueue*, const Grid&, Grid& result) {
  result = thermal_sediment;
  return 0;
}

std::int32_t thermal_weathering_of_run(const Library&, VornQueue*, const Grid&, Grid& result) {
  result = thermal_weathering;
  return 0;
}

// MedianFilter over a copy of the terrain: radius 3, two passes. The filter
// takes a square grid whose side is a multiple of 32; other inputs are
// refused with status 3, which the summary line shows.
std::int32_t run_median_filter(const Library& library, VornQueue* queue, const Grid& terrain, Grid& result) {
  decltype(&MedianFilter) filter = nullptr;
  resolve(library.handle, "MedianFilter", filter);
  result = terrain;
  const std::uint32_t side = terrain.width == terrain.height ? static_cast<std::uint32_t>(terrain.width) : 0;
  const MedianFilterParameters parameters{side, /*radius=*/3, /*iterations=*/2};
  return filter(queue, result.cells.data(), &parameters);
}

// An entry of a family's own file, with the library handle and the callbacks.
template <DemoEntry* entry>
std::int32_t run_demo(const Library& library, VornQueue* queue, const Grid& terrain, Grid& result) {
  return entry(library.handle, queue, callbacks, terrain, result);
}
template <int K>
std::int32_t run_mesh(const Library& l, VornQueue* q, const Grid& t, Grid& r) {
  return mesh_demo::entries[K].run(l.handle, q, &callbacks, t, r);
}
// Operations whose demo code lives in a file of its own (<family>_demo.cpp).
}  // namespace
std::int32_t run_flow_demo(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                           Grid& result);
std::int32_t run_color_transport_demo(void* library, VornQueue* queue, const HostCallbacks& callbacks,
                                      const Grid& terrain, Grid& result);
std::string demo_output_directory;  // where operations that write more than one image put the others
namespace {

// The operations to run, in order. Each operation family adds its entry as
// its exports become available.
const std::vector<Operation> operations = {
    {"median_filter", run_median_filter},
    {"thermal_shaper", run_thermal_shaper},
    {"thermal_heights", run_thermal},
    {"thermal_sediment", thermal_sediment_of_run},
    {"thermal_weathering", thermal_weathering_of_run},
    {"dunes_heights", run_demo<demo_dune_heights>},
    {"dunes_sand", run_demo<demo_dune_sand>},
    {"dunes_streaks", run_demo<demo_dune_streaks>},
    {"stamps_heights", run_demo<demo_stamp_heights>},
    {"stamps_ids", run_demo<demo_stamp_ids>},
    {"cellular_heights", run_demo<demo_cellular_heights>},
    {"cellular_ids", run_demo<demo_cellular_ids>},
    {mesh_demo::entries[0].name, run_mesh<0>}, {mesh_demo::entries[1].name, run_mesh<1>},
    {mesh_demo::entries[2].name, run_mesh<2>}, {mesh_demo::entries[3].name, run_mesh<3>},
    {mesh_demo::entries[4].name, run_mesh<4>}, {mesh_demo::entries[5].name, run_mesh<5>},
    {mesh_demo::entries[6].name, run_mesh<6>},
    {"flow", [](const Library& l, VornQueue* q, const Grid& t, Grid& r) { return run_flow_demo(l.handle, q, callbacks, t, r); }},
    {"color_transport_red", [](const Library& l, VornQueue* q, const Grid& t, Grid& r) { return run_color_transport_demo(l.handle, q, callbacks, t, r); }},
    {"erosion_heights", [](const Library& l, VornQueue* q, const Grid& t, Grid& r) {
       return erosion_demo::run(l.handle, q, &callbacks, t, r); }},
    {"erosion_deposition", [](const Library&, VornQueue*, const Grid&, Grid& r) {
       return erosion_demo::output(erosion_demo::Output::deposition, r); }},
    {"erosion_erosion", [](const Library&, VornQueue*, const Grid&, Grid& r) {
       return erosion_demo::output(erosion_demo::Output::erosion, r); }},
    {"erosion_flow", [](const Library&, VornQueue*, const Grid&, Grid& r) {
       return erosion_demo::output(erosion_demo::Output::flow, r); }},
    {"debris_heights", [](const Library& l, VornQueue* q, const Grid& t, Grid& r) {
       return debris_demo::run(l.handle, q, &callbacks, t, r);
     }},
    {"debris_ids", [](const Library&, VornQueue*, const Grid&, Grid& r) { return debris_demo::ids(r); }},
    {"debris_mask", [](const Library&, VornQueue*, const Grid&, Grid& r) { return debris_demo::mask(r); }},
    {"debris_trace", [](const Library&, VornQueue*, const Grid&, Grid& r) { return debris_demo::trace(r); }},
    {"thermal_sediment", thermal_sediment_of_run, false},
    {"thermal_weathering", thermal_weathering_of_run, false},
    {"shade", [](const Library& l, VornQueue* q, const Grid& t, Grid& r) { return run_shade(l.handle, q, t, r, &callbacks); },
     false},
    {"sun_light_summer",
     [](const Library& l, VornQueue* q, const Grid& t, Grid& r) { return run_sun_light_summer(l.handle, q, t, r, &callbacks); },
     false},
    {"sun_light_winter",
     [](const Library& l, VornQueue* q, const Grid& t, Grid& r) { return run_sun_light_winter(l.handle, q, t, r, &callbacks); },
     false},
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const std::string path = library_path(options);
    const Library library = load_library(path);
    std::printf("Loaded %s\n", path.c_str());

    std::printf("Devices the library accepts:\n");
    DeviceRecord* devices = nullptr;
    std::int32_t count = 0;
    library.get_devices(&devices, &count);
    if (devices == nullptr) throw std::runtime_error("GetDevices could not enumerate the devices");
    if (count == 0) std::printf("  (no GPU; the processor queue is always available)\n");
    for (std::int32_t i = 0; i < count; ++i) print_record(devices[i]);
    library.free_devices(devices);

    std::printf("Creating the \"cpu\" queue\n");
    VornQueue* queue = library.create_queue("cpu", &callbacks);
    if (queue == nullptr) throw std::runtime_error("CreateSyclQueue(\"cpu\") made no queue");
    DeviceRecord* info = library.get_device_info(queue);
    if (info == nullptr) throw std::runtime_error("GetDeviceInfo failed");
    std::printf("Queue device:\n");
    print_record(*info);
    library.free_device_info(info);

    Grid terrain;
    if (!options.input) {
      terrain = generate_terrain(options.width.value_or(default_size), options.height.value_or(default_size),
                                 options.seed);
      std::printf("Generated a %dx%d terrain (seed %u)\n", terrain.width, terrain.height, options.seed);
    } else if (options.input->ends_with(".raw")) {
      if (!options.width) throw std::runtime_error("a raw input needs --size WxH");
      terrain = read_raw(*options.input, *options.width, *options.height);
      std::printf("Read %s (%dx%d float32)\n", options.input->c_str(), terrain.width, terrain.height);
    } else {
      terrain = read_png(*options.input);
      std::printf("Read %s (%dx%d)\n", options.input->c_str(), terrain.width, terrain.height);
    }
    std::filesystem::create_directories(options.out);
    demo_output_directory = options.out;
    const std::string terrain_path = options.out + "/terrain.png";
    write_png(terrain_path, terrain);
    std::printf("Wrote %s\n", terrain_path.c_str());

    if (operations.empty()) std::printf("The device API works; no operations to run yet.\n");
    int failed = 0;
    for (const Operation& op : operations) {
      Grid result(terrain.width, terrain.height);
      const auto start = std::chrono::steady_clock::now();
      const std::int32_t status = op.run(library, queue, terrain, result);
      const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
      end_bar();
      std::string output = "-";
      if (status == 0) {
        output = options.out + "/" + op.name + ".png";
        write_png(output, result);
        Grid relief;
        if (op.height_result && shaded_relief(library.handle, queue, result, relief, &callbacks) == 0)
          write_png(options.out + "/" + op.name + "_shaded.png", relief);
      } else {
        ++failed;
      }
      std::printf("%-40s status %d (%s)  %9.1f ms  %s\n", op.name, status, status_text(status), elapsed.count(),
                  output.c_str());
    }

    library.destroy_queue(queue);
    dlclose(library.handle);
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    end_bar();
    std::fprintf(stderr, "vorn_demo: %s\n", e.what());
    return 1;
  }
}
