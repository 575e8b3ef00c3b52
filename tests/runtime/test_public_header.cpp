// The public C header against the library: every record the host and the
// library share has the same size and field offsets on both sides, and the
// constants the header names have the library's values.
#include <gtest/gtest.h>

#include "lighting/parameters.hpp"
#include "median_filter/median_filter.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/device_record.hpp"
#include "runtime/export_frame.hpp"

// The header, in a namespace of its own so that its C records can be compared
// with the library's in one translation unit. Its standard headers come first,
// outside the namespace.
#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

namespace {

// Compares one field's offset in the header's record with the library's; a mismatch stops the
// build with a message naming the header record and field.
#define VORN_SAME_FIELD(Public, Library, field) \
  static_assert(offsetof(public_api::Public, field) == offsetof(Library, field), #Public "::" #field)

// Offsets alone miss trailing padding or fields added at the end, so each record's size is
// compared as well.
static_assert(sizeof(public_api::HostCallbacks) == sizeof(HostCallbacks));
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, progress);
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, cancel_requested);
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, info);
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, spare_message);
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, error);
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, reserve_memory);
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, release_memory);
VORN_SAME_FIELD(HostCallbacks, HostCallbacks, reserved);

static_assert(sizeof(public_api::DeviceRecord) == sizeof(DeviceRecord));
// Alignment is checked as well, since equal sizes and offsets do not fix it.
static_assert(alignof(public_api::DeviceRecord) == alignof(DeviceRecord));
// An offset shows only where kind starts; its width is compared separately so the header and the
// library read the same number of bytes.
static_assert(sizeof(public_api::DeviceRecord::kind) == sizeof(DeviceRecord::kind));
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, label);
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, kind);
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, backend);
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, vendor);
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, name);
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, device_id_text);
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, reserved);
VORN_SAME_FIELD(DeviceRecord, DeviceRecord, driver_outdated);

// The library's record here has another name, so the macro takes both names.
static_assert(sizeof(public_api::MedianFilterParameters) == sizeof(median_filter::Parameters));
VORN_SAME_FIELD(MedianFilterParameters, median_filter::Parameters, size);
VORN_SAME_FIELD(MedianFilterParameters, median_filter::Parameters, radius);
VORN_SAME_FIELD(MedianFilterParameters, median_filter::Parameters, iterations);

static_assert(sizeof(public_api::LightingParameters) == sizeof(lighting::Parameters));
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, width);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, height);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, terrain_size);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, height_scale);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, light_direction);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, shadow_samples);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, sun_size);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, hybrid_ao);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, ao_subdivisions);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, hybrid_ao_subdivisions);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, hybrid_ao_levels);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, intensity);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, sun_intensity);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, sky_intensity);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, sun_color);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, sky_color);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, exposure);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, start_day);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, end_day);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, latitude);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, azimuth_offset);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, turbidity);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, diffuse_enabled);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, ambient_enabled);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, shadows_enabled);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, ao_enabled);
VORN_SAME_FIELD(LightingParameters, lighting::Parameters, keep_ao);

// Each device constant of the header must equal the library's enum value cast to int.
static_assert(public_api::VORN_DEVICE_NONE == static_cast<int>(DeviceKind::none));
static_assert(public_api::VORN_DEVICE_NATIVE_CPU == static_cast<int>(DeviceKind::native_processor));
static_assert(public_api::VORN_DEVICE_CPU == static_cast<int>(DeviceKind::processor));
static_assert(public_api::VORN_DEVICE_INTEGRATED_GPU == static_cast<int>(DeviceKind::integrated_gpu));
static_assert(public_api::VORN_DEVICE_DISCRETE_GPU == static_cast<int>(DeviceKind::discrete_gpu));
static_assert(public_api::VORN_DEVICE_OTHER == static_cast<int>(DeviceKind::other));

// status_code must be usable in a constant expression for these checks to compile; each header
// status equals the code of the matching export status.
static_assert(public_api::VORN_DONE == status_code(ExportStatus::done));
static_assert(public_api::VORN_CANCELLED == status_code(ExportStatus::cancelled));
static_assert(public_api::VORN_OUT_OF_DEVICE_MEMORY == status_code(ExportStatus::out_of_device_memory));
static_assert(public_api::VORN_ERROR == status_code(ExportStatus::error));

#undef VORN_SAME_FIELD

// The host reads a record the library wrote through its own declaration.
TEST(PublicHeader, HostReadsEveryFieldOfALibraryRecord) {
  // Built by the library with the integrated GPU kind and the outdated-driver flag set true.
  const DeviceRecord record =
      make_device_record(DeviceKind::integrated_gpu, "HIP", "AMD", "AMD Radeon Graphics", "1022", true);
  // Reading the library's record through the header's type depends on the size, alignment and
  // offsets asserted above.
  const auto& seen = reinterpret_cast<const public_api::DeviceRecord&>(record);
  // The label is not among the arguments and is expected to come back empty.
  EXPECT_STREQ(seen.label, "");
  EXPECT_EQ(seen.kind, public_api::VORN_DEVICE_INTEGRATED_GPU);
  EXPECT_STREQ(seen.backend, "HIP");
  EXPECT_STREQ(seen.vendor, "AMD");
  EXPECT_STREQ(seen.name, "AMD Radeon Graphics");
  EXPECT_STREQ(seen.device_id_text, "1022");
  // reserved must come back zero, and true is stored as 1 in driver_outdated.
  EXPECT_EQ(seen.reserved, 0);
  EXPECT_EQ(seen.driver_outdated, 1);
}

}  // namespace
