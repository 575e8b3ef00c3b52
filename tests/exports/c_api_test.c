/*
 * The public header compiled as C, and the device API called through it the
 * way a C host does: list the devices, open the processor queue, describe it,
 * close it. Exits with 0 when every check passes.
 */
#include "vorn/vorn.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                             \
  do {                                                               \
    if (!(condition)) {                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static void ignore_progress(double percent) { (void)percent; }
static uint8_t never_cancel(void) { return 0; }
static void ignore_message(const char* message) { (void)message; }
static void ignore_memory(uint64_t bytes) { (void)bytes; }
static void ignore_reserved(void) {}

static int errors_seen = 0;
static void count_error(const char* message) {
  (void)message;
  ++errors_seen;
}

/* A small erosion run through the public record: the outputs come back in range. */
static int32_t run_erosion(VornQueue* queue, const HostCallbacks* callbacks) {
  enum { side = 32 };
  static float heights[side * side], flow[side * side], deposition[side * side], erosion[side * side];
  ParallelErosionParameters p;
  int32_t status;
  int k;
  memset(&p, 0, sizeof p);
  p.width = side;
  p.height = side;
  p.terrain_size = 32.0f;
  p.height_scale = 1.0f;
  p.feature_size = 16.0f;
  p.iterations = 2.0f;
  p.erosion_strength = 1.0f;
  p.capacity_scale = 1.5f;
  for (k = 0; k < side * side; ++k) heights[k] = (float)(k % side) * 0.5f + (float)(k / side) * 0.25f;
  status = ParallelErosionSimulation(queue, heights, NULL, flow, deposition, NULL, erosion, &p, callbacks);
  for (k = 0; k < side * side; ++k) CHECK(flow[k] >= 0.0f && flow[k] <= 1.0f && deposition[k] >= 0.0f);
  return status;
}

/* A few rocks on an 8 x 8 slope: done, mask follows ids; a NULL record is refused. */
static void check_debris(VornQueue* queue, const HostCallbacks* callbacks) {
  float heights[64], ids[64], mask[64], trace[64];
  DebrisParameters p;
  int i;
  memset(&p, 0, sizeof p);
  CHECK(sizeof(DebrisParameters) == 48);
  CHECK(offsetof(DebrisParameters, seed) == 44);
  p.resolution = 8;
  p.terrain_size = 8.0f;
  p.height_scale = 1.0f;
  p.particle_count = 5;
  p.max_radius = 2.0f;
  p.min_radius = 0.5f;
  p.friction = 0.2f;
  p.restitution = 0.5f;
  p.seed = 7;
  for (i = 0; i < 64; ++i) {
    heights[i] = 0.5f * (float)(i % 8);
    ids[i] = mask[i] = trace[i] = -1.0f;
  }
  CHECK(DebrisSimulation(queue, heights, ids, mask, trace, &p, callbacks) == VORN_DONE);
  for (i = 0; i < 64; ++i) CHECK(mask[i] == (ids[i] > 0.0f ? 1.0f : 0.0f));
  CHECK(DebrisSimulation(queue, heights, ids, mask, trace, NULL, callbacks) == VORN_ERROR);
}

int main(void) {
  const HostCallbacks callbacks = {ignore_progress, never_cancel,  ignore_message, ignore_message,
                                   count_error,     ignore_memory, ignore_memory,  ignore_reserved};
  DeviceRecord* devices = NULL;
  int32_t count = -1;
  VornQueue* queue;
  DeviceRecord* info;

  CHECK(sizeof(DeviceRecord) == 56);
  CHECK(offsetof(DeviceRecord, driver_outdated) == 49);
  CHECK(sizeof(HostCallbacks) == 64);

  /* The host processor is never listed: an empty, valid array. */
  GetDevices(&devices, &count);
  CHECK(devices != NULL);
  CHECK(count == 0);
  FreeDevices(devices);
  FreeDevices(NULL);

  CHECK(CreateSyclQueue("CPU", &callbacks) == NULL);
  queue = CreateSyclQueue("cpu", &callbacks);
  CHECK(queue != NULL);
  if (queue != NULL) {
    info = GetDeviceInfo(queue);
    CHECK(info != NULL);
    if (info != NULL) {
      CHECK(info->kind == VORN_DEVICE_NATIVE_CPU);
      CHECK(strcmp(info->backend, "Native") == 0);
      CHECK(strcmp(info->label, "") == 0);
      CHECK(info->reserved == 0 && info->driver_outdated == 0);
      FreeDeviceInfo(info);
    }
    {
      /* One triangle fitted into a 4 x 4 grid raises some cells. */
      const MeshVector vertices[3] = {{0, 0, 0, 0}, {0, 1, 1, 0}, {1, 0, 0, 0}};
      const MeshTriangle triangle = {0, 1, 2, 0};
      const Mesh mesh = {vertices, 3, 0, &triangle, 1, 0, NULL};
      MeshRasterizerParameters parameters;
      float heights[16] = {0};
      float raised = 0;
      int i;
      memset(&parameters, 0, sizeof parameters);
      parameters.width = 4;
      parameters.height = 4;
      parameters.height_scale = 1;
      parameters.scale = 1;
      CHECK(sizeof(Mesh) == 40 && sizeof(MeshRasterizerParameters) == 56);
      CHECK(MeshRasterizer_RenderMesh(queue, &mesh, heights, NULL, &parameters, &callbacks) == VORN_DONE);
      for (i = 0; i < 16; ++i) raised = heights[i] > raised ? heights[i] : raised;
      CHECK(raised > 0);
      CHECK(MeshRasterizer_RenderMesh(queue, NULL, heights, NULL, &parameters, &callbacks) == VORN_ERROR);
    }
    {
      /* FlowSimulation on a small tilted plane: the flow map receives values in [0, 1). */
      float heights[16 * 12];
      float flow_map[16 * 12];
      FlowParameters parameters = {16, 12, 1.0f, 1.0f, 7};
      int k;
      for (k = 0; k < 16 * 12; ++k) {
        heights[k] = (float)(k % 16);
        flow_map[k] = -1.0f;
      }
      CHECK(FlowSimulation(queue, heights, flow_map, NULL, &parameters, &callbacks) == VORN_DONE);
      for (k = 0; k < 16 * 12; ++k) CHECK(flow_map[k] >= 0.0f && flow_map[k] < 1.0f);
      CHECK(FlowSimulation(queue, NULL, flow_map, NULL, &parameters, &callbacks) == VORN_ERROR);
    }
    CHECK(run_erosion(queue, &callbacks) == VORN_DONE);
    check_debris(queue, &callbacks);
      /* Shade of a flat 4 x 4 grid with only the sky term: light 1 everywhere. */
      float heights[16] = {0}, light_r[16], light_g[16], light_b[16];
      LightingParameters lighting;
      int k;
      memset(&lighting, 0, sizeof lighting);
      lighting.width = lighting.height = 4;
      lighting.terrain_size = lighting.height_scale = 1.0f;
      lighting.intensity = lighting.sky_intensity = lighting.exposure = 1.0f;
      lighting.sky_color[0] = lighting.sky_color[1] = lighting.sky_color[2] = 1.0f;
      lighting.ambient_enabled = 1;
      CHECK(sizeof(LightingParameters) == 120);
      CHECK(Shade(queue, heights, NULL, NULL, NULL, light_r, light_g, light_b, NULL, NULL, NULL, &lighting,
                  &callbacks) == VORN_DONE);
      for (k = 0; k < 16; ++k) CHECK(light_r[k] == 1.0f && light_g[k] == 1.0f && light_b[k] == 1.0f);
      CHECK(Shade(queue, NULL, NULL, NULL, NULL, light_r, light_g, light_b, NULL, NULL, NULL, &lighting,
                  &callbacks) == VORN_ERROR);
      /* One summer day of sun on the same grid: light everywhere, none negative. */
      lighting.start_day = lighting.end_day = 172;
      lighting.latitude = 45.0f;
      CHECK(SunLightIntegral(queue, heights, light_r, &lighting, &callbacks) == VORN_DONE);
      for (k = 0; k < 16; ++k) CHECK(light_r[k] > 0.0f);
    }
    DestroySyclQueue(queue);
  }
  CHECK(GetDeviceInfo(NULL) == NULL);
  DestroySyclQueue(NULL);
  FreeDeviceInfo(NULL);
  CHECK(errors_seen == 0);

  /* DuneSimulation refuses a NULL queue before any callback. */
  {
    float grid[4] = {0, 0, 0, 0};
    DuneParameters dunes;
    memset(&dunes, 0, sizeof dunes);
    dunes.width = 2;
    dunes.height = 2;
    dunes.terrain_size = 1.0f;
    dunes.height_scale = 1.0f;
    CHECK(sizeof(DuneParameters) == 36);
    CHECK(DuneSimulation(NULL, grid, grid, grid, &dunes, &callbacks) == VORN_ERROR);
  }

  /* The generators' records, and their refusal of a NULL queue. */
  {
    float grid[4] = {0, 0, 0, 0};
    StampParameters stamps;
    StampInstance instance = {0.5f, 0.5f, 0, 0.0f};
    CellularParameters cellular;
    memset(&stamps, 0, sizeof stamps);
    memset(&cellular, 0, sizeof cellular);
    CHECK(sizeof(StampParameters) == 28);
    CHECK(sizeof(StampInstance) == 16);
    CHECK(sizeof(CellularParameters) == 56);
    CHECK(offsetof(CellularParameters, use_xorshift) == 52);
    stamps.width = 2;
    stamps.height = 2;
    CHECK(StampInstancer_Populate(NULL, grid, grid, grid, &instance, &stamps, &callbacks) == VORN_ERROR);
    cellular.width = 2;
    cellular.height = 2;
    cellular.scale = 7.0f;
    CHECK(Cellular3D_Render(NULL, grid, NULL, grid, &cellular, &callbacks) == VORN_ERROR);
    CHECK(cellular.scale == 7.0f);
  }

  if (failures == 0) printf("C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
