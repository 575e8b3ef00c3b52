/*
 * Vorn: the compute back end of a terrain-generation application.
 *
 * The host loads the shared library (Vorn.AdaptiveCpp.HIP.so / .dll) and calls
 * these plain C functions. The device API comes first:
 *
 *   1. GetDevices lists the GPUs the library accepts; FreeDevices gives the
 *      array back.
 *   2. CreateSyclQueue makes a compute queue, either on the host processor
 *      ("cpu") or on the device a device string names:
 *
 *        kind word / backend / vendor / name / device_id_text
 *
 *      where the kind word is "GpuIntegrated" (kind 3) or "GpuDiscrete"
 *      (kind 4) and the other four parts are a DeviceRecord's strings. It also
 *      installs the callbacks through which the device API and asynchronous
 *      device errors report.
 *   3. Every operation takes the queue handle first.
 *   4. GetDeviceInfo / FreeDeviceInfo describe the queue's device;
 *      DestroySyclQueue ends the queue.
 *
 * The host calls one function at a time, on one thread. No function raises;
 * failures come back as null results, status codes and error messages.
 */
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VORN_API __declspec(dllimport)
#else
#define VORN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------ */

/*
 * The host's callbacks: eight function pointers (64 bytes). Every slot must
 * hold a callable function. Message strings are valid only during the call.
 */
typedef struct HostCallbacks {
  void (*progress)(double percent);       /* progress of the running operation */
  uint8_t (*cancel_requested)(void);      /* nonzero asks the operation to stop */
  void (*info)(const char* message);      /* informational message */
  void (*spare_message)(const char* message); /* never called */
  void (*error)(const char* message);     /* error message */
  void (*reserve_memory)(uint64_t bytes); /* host memory the operation will use */
  void (*release_memory)(uint64_t bytes); /* the operation ended; same count */
  void (*reserved)(void);                 /* never called */
} HostCallbacks;

/* DeviceRecord.kind */
enum {
  VORN_DEVICE_NONE = 0,           /* an unrecognised kind word (device strings only) */
  VORN_DEVICE_NATIVE_CPU = 1,     /* the processor, on the host back end "Native" */
  VORN_DEVICE_CPU = 2,            /* a processor on another back end */
  VORN_DEVICE_INTEGRATED_GPU = 3, /* shares memory with the host */
  VORN_DEVICE_DISCRETE_GPU = 4,
  VORN_DEVICE_OTHER = 5
};

/*
 * One device (56 bytes). The strings belong to the library until the record
 * is given back with FreeDevices (arrays from GetDevices) or FreeDeviceInfo
 * (records from GetDeviceInfo); all five are non-null.
 */
typedef struct DeviceRecord {
  char* label;             /* always "" */
  int32_t kind;            /* VORN_DEVICE_* */
  char* backend;           /* "HIP", "CUDA", "Level Zero", "OpenCL", "Native" or "Unknown" */
  char* vendor;
  char* name;
  char* device_id_text;    /* vendor identifier, decimal */
  uint8_t reserved;        /* always 0 */
  uint8_t driver_outdated; /* 1: the driver is too old; CreateSyclQueue refuses the device */
} DeviceRecord;

/* A compute queue, owned by the library; the host holds only the pointer. */
typedef struct VornQueue VornQueue;

/* ---- Device API --------------------------------------------------------- */

/*
 * Lists the accepted GPUs: *devices receives an array of *count records
 * (a valid array even when *count is 0), to be given back to FreeDevices.
 * When the devices cannot be enumerated, neither output is written.
 */
VORN_API void GetDevices(DeviceRecord** devices, int32_t* count);

/* Releases an array from GetDevices. NULL does nothing. */
VORN_API void FreeDevices(DeviceRecord* devices);

/*
 * Makes a queue for a device string ("cpu" or five '/'-separated parts) and
 * installs callbacks for the device API. NULL when no queue was made.
 */
VORN_API VornQueue* CreateSyclQueue(const char* device_string, const HostCallbacks* callbacks);

/*
 * Ends a queue. If its pinned host memory cannot be released, the failure is
 * reported through the error callback and the queue stays valid.
 */
VORN_API void DestroySyclQueue(VornQueue* queue);

/* The record of the queue's device, or NULL (with an error message). */
VORN_API DeviceRecord* GetDeviceInfo(VornQueue* queue);

/* Releases a record from GetDeviceInfo. NULL does nothing. */
VORN_API void FreeDeviceInfo(DeviceRecord* record);

/* ---- Operations ------------------------------------------------------- */

/*
 * Status of an operation: 0 done, 1 cancelled by the host, 2 not enough
 * device memory, 3 error. A device error (a failed kernel or copy) gives 3
 * whatever fails after it, a refused allocation included, with the device's
 * message alone; the run ends at its next check (at the latest its next
 * progress report, which it then does not send). 2 is a refused allocation
 * on a device that had met no error in the call.
 *
 * What a call leaves in the caller's arrays:
 *   - VORN_CANCELLED (ThermalSimulation, FlowSimulation,
 *     ColorTransportSimulation, ParallelErosionSimulation): the state the run
 *     had reached, as each of them says.
 *   - VORN_ERROR or VORN_OUT_OF_DEVICE_MEMORY given before any callback (a
 *     refused argument or record, a device without the memory): every array
 *     as passed in.
 *   - VORN_ERROR or VORN_OUT_OF_DEVICE_MEMORY after the run has started (a
 *     device error, a failed allocation): every array as passed in, with
 *     these exceptions:
 *       MeshRasterizer_ComputeTangentSpaceNormals: out_x, out_y, out_z and
 *         out_hit, which are only written, may hold anything;
 *       on the processor queue, where these work in the caller's arrays
 *       themselves and a copy to hand them back would cost a large part of
 *       the call, each cell holds its value as passed in or a value the
 *       call itself makes, never anything else:
 *         MedianFilter: grid holds, per cell, its input or its value after
 *           some whole number of passes;
 *         StampInstancer_Populate: heights, ids and each instance's
 *           base_height hold their values as passed in or after a
 *           successful call;
 *         MeshRasterizer_RenderMeshWithTriplanarDisplacement: out_height
 *           holds its values as passed in or after a successful call.
 *   Arrays that an export only reads are never changed.
 */
enum {
  VORN_DONE = 0,
  VORN_CANCELLED = 1,
  VORN_OUT_OF_DEVICE_MEMORY = 2,
  VORN_ERROR = 3
};

/* MedianFilter's parameters (12 bytes). */
typedef struct MedianFilterParameters {
  uint32_t size;       /* the grid is size x size cells */
  int32_t radius;      /* window radius in cells; values above 8 count as 8 */
  uint32_t iterations; /* number of filter passes */
} MedianFilterParameters;

/*
 * Median filter of a size x size grid, in place. Takes no callbacks. Returns
 * VORN_DONE when the filter has run; VORN_ERROR, with the grid untouched, for
 * a null queue, grid or parameters, a radius below 1, a size that is 0 or not
 * a multiple of 32, or a size whose square is 2^31 or more (above 46336);
 * VORN_OUT_OF_DEVICE_MEMORY when the device cannot hold the filter's scratch
 * memory; VORN_ERROR when the device reports an error. After either a GPU
 * leaves the grid as it was passed in; on the processor queue, where the
 * passes work in the grid itself, each cell holds its input or its value
 * after some whole number of passes (the final result if the last kernel
 * failed after writing), never anything else.
 */
VORN_API int32_t MedianFilter(VornQueue* queue, float* grid, const MedianFilterParameters* parameters);

/* ThermalShaper_Process's parameters (32 bytes). */
typedef struct ThermalShaperParameters {
  int32_t width;      /* columns of heights and mask */
  int32_t height;     /* rows of heights and mask */
  float terrain_size; /* divides the pyramid depth's argument; multiplies the columns in the cell ratio */
  float height_scale; /* cell ratio = height_scale / (columns x terrain_size) */
  float feature_size; /* pyramid depth = log2(width x feature_size / terrain_size) */
  float blend;        /* 0 returns the input heights, 1 the shaped heights */
  float strength;     /* >= 0 shapes the heights upside down, < 0 upright; magnitude weighs the passes */
  float detail_gain;  /* factor of the detail restored when a level is folded into the finer one */
} ThermalShaperParameters;

/*
 * Reshapes a height field in place: wears slopes that outweigh their
 * curvature and raises pits, on every level of a pyramid, then mixes the
 * result with the input by `blend`. mask (may be NULL; only read) scales the
 * wearing per cell. Returns VORN_DONE, VORN_OUT_OF_DEVICE_MEMORY or
 * VORN_ERROR; never VORN_CANCELLED.
 *
 * Refused with VORN_ERROR before any callback: a NULL queue, heights,
 * parameters or callbacks; a grid with no cell or 2^31 cells or more; and
 * parameters for which a finite height field can come back non-finite:
 *   - height_scale / (c x terrain_size), for c = 1 and c = width, and its
 *     reciprocal must be finite (so neither size may be 0, infinite or NaN);
 *   - blend must be finite;
 *   - detail_gain must be finite with |detail_gain| <= 1e6 (heights up to
 *     1e6 in magnitude stay finite).
 * feature_size and strength take any value.
 */
VORN_API int32_t ThermalShaper_Process(VornQueue* queue, float* heights, float* mask,
                                       const ThermalShaperParameters* parameters, const HostCallbacks* callbacks);

/* ThermalSimulation's parameters (44 bytes). */
typedef struct ThermalParameters {
  int32_t width;               /* columns of every grid */
  int32_t height;              /* rows of every grid */
  float amount;                /* length of the run: iterations per level are proportional to amount x 2560 */
  float weathering_rate;       /* rate factor of the weathering */
  float weathering_focus;      /* 0 uniform, 0.25 proportional to the slope, 1 only convex cells weather */
  float talus_angle;           /* angle of repose in degrees */
  float feature_size;          /* pyramid depth = log2(width x feature_size / terrain_size) */
  float terrain_size;          /* horizontal extent of the grid */
  float height_scale;          /* cell ratio = terrain_size / (columns x height_scale) */
  float removal_strength;      /* strength of the sediment removal by the removal map */
  uint8_t use_weathering_mask; /* nonzero: weathering_mask scales the weathered amount */
  uint8_t use_removal_map;     /* nonzero: removal_map drives sediment removal */
  uint8_t unused[2];           /* not read */
} ThermalParameters;

/*
 * Thermal weathering on a pyramid of the height field: rock on slopes
 * steeper than the talus weathers into loose material, which slides
 * downhill. heights is read and overwritten; sediment and weathering receive
 * the loose-material thickness and the accumulated weathering (their inputs
 * are ignored); weathering_mask and removal_map (each may be NULL, which
 * turns its option off) are only read; removal_map values belong in [0, 1].
 * Reports progress and honours cancel_requested: VORN_CANCELLED with a
 * complete height field. Returns VORN_DONE, VORN_CANCELLED,
 * VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR.
 *
 * Refused with VORN_ERROR before any callback: a NULL queue, heights,
 * sediment, weathering, parameters or callbacks; a grid with no cell or 2^31
 * cells or more; and parameters for which a finite height field can come
 * back non-finite:
 *   - terrain_size / (c x height_scale), for c = 1 and c = width, and its
 *     reciprocal must be finite (so neither may be 0, infinite or NaN);
 *   - weathering_rate must not be negative (NaN is taken as "weather up to
 *     the slope");
 *   - weathering_focus must be in [0, 1] (NaN acts as 0.25; +inf as
 *     "weather up to the slope");
 *   - removal_strength must be in [0, 1].
 * amount, talus_angle and feature_size take any value (a non-finite or
 * negative amount runs no iteration).
 */
VORN_API int32_t ThermalSimulation(VornQueue* queue, float* heights, float* sediment, float* weathering,
                                   float* weathering_mask, float* removal_map, const ThermalParameters* parameters,
                                   const HostCallbacks* callbacks);

/* DuneSimulation's parameters (36 bytes). */
typedef struct DuneParameters {
  int32_t width;      /* columns of every grid, at least 2 */
  int32_t height;     /* rows of every grid, at least 2 */
  float amount;       /* length of the run: ceil(amount x 2560) iterations; NaN or <= 0 runs none */
  uint32_t unused_a;  /* not read */
  uint32_t unused_b;  /* not read */
  float talus_angle;  /* degrees; any value (NaN or +-inf switch the talus passes off) */
  uint32_t unused_c;  /* not read */
  float terrain_size; /* horizontal extent of the grid: finite, > 0 */
  float height_scale; /* vertical extent of a height of 1: finite, > 0; the cell extent
                         terrain_size / (width x height_scale) and its inverse must be finite */
} DuneParameters;

/*
 * Drifts sand over a height field: per iteration a wind field from the
 * smoothed surface, saltation of exposed sand downwind and avalanching of
 * over-steep sand slopes; after the last iteration wind streaks along the
 * final wind. heights is the terrain on entry and terrain + sand on return;
 * sand is the sand thickness in and out; streaks is output only (all zero
 * when no iteration ran or the run was cancelled). Reports progress, honours
 * cancel_requested (the grids hold the state after the last full iteration)
 * and sends "Execution time: {} ms" to info. Returns VORN_DONE (also when
 * cancelled), VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR (also, before any
 * callback, for a NULL pointer, width or height below 2, 2^31 cells or more,
 * or a record outside the ranges above).
 */
VORN_API int32_t DuneSimulation(VornQueue* queue, float* heights, float* sand, float* streaks,
                                const DuneParameters* parameters, const HostCallbacks* callbacks);

/* StampInstancer_Populate's parameters (28 bytes). */
typedef struct StampParameters {
  int32_t width;          /* columns of heights and ids, >= 1 */
  int32_t height;         /* rows of heights and ids, >= 1; fewer than 2^31 cells */
  int32_t stamps_width;   /* columns of the stamps array, >= 0 */
  int32_t stamps_height;  /* rows of the stamps array, >= 0; fewer than 2^31 floats */
  int32_t stamp_width;    /* columns of one stamp, >= 0 */
  int32_t stamp_height;   /* rows of one stamp, >= 0 */
  int32_t instance_count; /* records in instances, >= 0 */
} StampParameters;

/* One stamp instance (16 bytes). */
typedef struct StampInstance {
  float x;             /* column position in cells (cell c spans [c, c + 1)) */
  float y;             /* row position in cells */
  int32_t stamp_index; /* which stamp: 0 <= stamp_index, (stamp_index + 1) x stamp cells <= stamps floats */
  float base_height;   /* set to the height sampled under the instance (on the processor queue only) */
} StampInstance;

/*
 * Places copies of the stamps (blocks of stamp_width x stamp_height floats
 * one after another in stamps; 0.0 marks an empty stamp cell) at the
 * instances: each stamp value plus the instance's base height (the heights
 * sampled bilinearly under it) raises a cell of heights where it is strictly
 * greater, and the raised cell's ids value becomes the instance's identifier
 * value in (0, 1]; among equal values the lowest instance wins, and NaN
 * neither raises nor is raised. Returns VORN_DONE, VORN_OUT_OF_DEVICE_MEMORY
 * or VORN_ERROR (also, before any callback, for a NULL pointer or a record
 * or stamp_index outside the ranges above); never VORN_CANCELLED.
 * After VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR, heights and ids come back
 * as passed in on a GPU. On the processor queue, where the stamps are placed
 * in them directly, each cell of heights and ids holds either its value as
 * passed in or its value after a successful call, and each instance's
 * base_height either its value as passed in or the sampled height; never
 * any other value.
 */
VORN_API int32_t StampInstancer_Populate(VornQueue* queue, float* heights, float* ids, const float* stamps,
                                         StampInstance* instances, const StampParameters* parameters,
                                         const HostCallbacks* callbacks);

/* Cellular3D_Render's parameters (56 bytes); scale is written back. */
typedef struct CellularParameters {
  int32_t width;             /* columns of heights, ids and reduction_map, >= 1 */
  int32_t height;            /* rows, >= 1; fewer than 2^31 cells */
  float scale;               /* cells per unit of extent, >= 0 or NaN (512); on return the scale used:
                                at most 512, reduced so that the lattice holds about 1e8 cells */
  float occupancy_reduction; /* inset of a solid cell's region in cells (x reduction_map) */
  float extent[3];           /* x, y: the grid's extent in scale units; z: enters the layer count; >= 0 */
  float jitter[3];           /* width in cells of the interval a feature point lies in */
  int32_t seed;              /* added to every cell hash */
  float terrain_size;        /* layer count = scale x height_scale x extent[2] / terrain_size */
  float height_scale;        /* the layer count must be finite and > 0, with a finite inverse */
  int32_t use_xorshift;      /* 0: linear congruential draws; any other value: xorshift32 */
} CellularParameters;

/*
 * Renders the top of a three-dimensional cellular (Voronoi) pattern whose
 * solid cells lie below the input heights: heights is read and replaced by
 * the surface, ids receives the value of the cell that forms it (0 where no
 * cell does); reduction_map (may be NULL: 1 everywhere) scales the inset.
 * Returns VORN_DONE, VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR (also, before any
 * callback and with the record untouched, for a NULL queue, heights, ids,
 * record or callbacks, a record outside the ranges above, or a lattice of
 * 2^31 cells or more); never VORN_CANCELLED. After VORN_OUT_OF_DEVICE_MEMORY
 * or VORN_ERROR, heights and ids come back as passed in.
 */
VORN_API int32_t Cellular3D_Render(VornQueue* queue, float* heights, const float* reduction_map, float* ids,
                                   CellularParameters* parameters, const HostCallbacks* callbacks);
/* ---- Mesh rasterization -------------------------------------------------- */

/* A 16-byte vector slot of the mesh arrays; `unused` is never read. */
typedef struct MeshVector {
  float x, y, z;
  float unused;
} MeshVector;

/* A triangle: three indices into the vertices (each below vertex_count). */
typedef struct MeshTriangle {
  uint32_t a, b, c;
  uint32_t unused;
} MeshTriangle;

/* A point of a two-float grid (the hit points of the normal baking). */
typedef struct MeshPoint2 {
  float x, y;
} MeshPoint2;

/*
 * A triangle mesh (40 bytes). vertices and triangles may be NULL only when
 * their count is 0; normals is read only by the triplanar export (required
 * there when vertex_count > 0).
 */
typedef struct Mesh {
  const MeshVector* vertices;
  uint32_t vertex_count;
  uint32_t reserved_vertex_count;   /* not read */
  const MeshTriangle* triangles;
  uint32_t triangle_count;
  uint32_t reserved_triangle_count; /* not read */
  const MeshVector* normals;
} Mesh;

/*
 * The mesh exports' parameters (56 bytes). The exports that supersample
 * double width and height in the caller's record and leave them doubled.
 */
typedef struct MeshRasterizerParameters {
  int32_t width;                  /* grid columns W */
  int32_t height;                 /* grid rows H */
  int32_t point_count;            /* points of MeshRasterizer_RenderPointCloud; >= 0 */
  float height_scale;             /* a height of 1 spans width x height_scale pixels */
  float rotation_x;               /* degrees, first Euler angle of the fit */
  float rotation_y;               /* degrees, second Euler angle (applied negated) */
  float rotation_z;               /* degrees, third Euler angle */
  float scale;                    /* factor on top of the fitted scale */
  float offset_x;                 /* mesh centre at x = W (0.5 + offset_x) */
  float offset_y;                 /* mesh centre at y = H (0.5 - offset_y) */
  float base_height;              /* height of the mesh centre is 0.5 + base_height */
  float displacement_strength;    /* factor of the triplanar displacement */
  float displacement_bias;        /* added to the sampled displacement */
  uint8_t normalize_displacement; /* nonzero: move horizontally along the normalised normal */
  uint8_t ground;                 /* nonzero: the lowest vertex ends at base_height */
  uint8_t supersample;            /* nonzero: render at 2W x 2H and average back */
  uint8_t reserved;               /* not read */
} MeshRasterizerParameters;

/*
 * Fits the mesh into the W x H grid (centred, rotated, scaled to fit, placed,
 * optionally grounded) and merges it into out_height by maximum. out_random
 * (may be NULL) receives, where a triangle raises a cell, that triangle's
 * random value. The host's vertices are never changed.
 * VORN_ERROR before any callback for: a NULL queue, mesh, out_height,
 * parameters or callbacks; a missing mesh array; a triangle index not below
 * vertex_count; W or H below 1 or a (doubled, when supersampling) cell count
 * of 2^31 or more; a non-finite float field among height_scale, the three
 * rotations, scale, offset_x, offset_y and base_height; W x height_scale equal
 * to 0 or with a non-finite reciprocal; non-finite W (0.5 + offset_x),
 * H (0.5 - offset_y) or W height_scale (0.5 + base_height) (W and H doubled
 * when supersampling). A mesh without triangles draws nothing. Returns
 * VORN_DONE, VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR; never VORN_CANCELLED.
 * After VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR, out_height and out_random
 * come back as passed in.
 */
VORN_API int32_t MeshRasterizer_RenderMesh(VornQueue* queue, const Mesh* mesh, float* out_height, float* out_random,
                                           MeshRasterizerParameters* parameters, const HostCallbacks* callbacks);

/*
 * Moves each vertex of the mesh (x, y in [0, 1] over the grid, z in grid
 * widths) along its normal by triplanar samples of map_a (x-y plane), map_b
 * (x-z) and map_c (y-z), each W x H, then merges the upward-facing triangles
 * into out_height by maximum. Requires every pointer and the mesh's normals.
 * VORN_ERROR before any callback also for bad triangle indices, a bad extent,
 * a non-finite height_scale or 1 / height_scale, or a non-finite
 * displacement_strength or displacement_bias. Never VORN_CANCELLED.
 * After VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR, out_height comes back as
 * passed in on a GPU; on the processor queue, where the mesh is merged into
 * it directly, each cell holds either its value as passed in or its value
 * after a successful call, never any other value.
 */
VORN_API int32_t MeshRasterizer_RenderMeshWithTriplanarDisplacement(VornQueue* queue, const Mesh* mesh,
                                                                    float* out_height, const float* map_a,
                                                                    const float* map_b, const float* map_c,
                                                                    MeshRasterizerParameters* parameters,
                                                                    const HostCallbacks* callbacks);

/*
 * Bakes the tangent-space normal map of heightfield (W x H, written back
 * unchanged) onto the mesh (frame as for the triplanar export) into out_x,
 * out_y, out_z (values in [0, 1]) and out_hit (where the walk along the mesh
 * normal met the surface, in pixels). Pixels no upward-facing triangle covers
 * get the flat normal (0.5, 0.5, 1.0) and their clamped pixel centre; so do
 * pixels where the normal has no finite unit form in the triangle's frame
 * (normalising it would divide by a length of 0 or one that is not finite):
 * under a triangle of zero area or an upright one, a triangle sharing a
 * vertex with one of those, or where the walk meets NaN heights.
 * Requires every pointer. VORN_ERROR before any callback also for bad
 * triangle indices, a bad extent, or a height_scale for which W x height_scale
 * is 0 or not finite, 1 / height_scale is not finite, or the square of
 * 32 / (W x height_scale) is 0 or not finite. Never VORN_CANCELLED.
 * After VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR, out_x, out_y, out_z and
 * out_hit, which are only written, may hold anything; heightfield comes back
 * as passed in.
 */
VORN_API int32_t MeshRasterizer_ComputeTangentSpaceNormals(VornQueue* queue, const Mesh* mesh, float* heightfield,
                                                           float* out_x, float* out_y, float* out_z,
                                                           MeshPoint2* out_hit, MeshRasterizerParameters* parameters,
                                                           const HostCallbacks* callbacks);

/*
 * Triangulates point_count points (x, y, z floats, 12-byte stride; x and y in
 * pixels) and draws the triangles into out_height and out_random (both
 * required). Points with a non-finite z are left out; points in the first or
 * last pixel row or column or beyond are moved off the grid, and so is a
 * non-finite x or y (NaN and +infinity past the far edge, -infinity past the
 * near one). When map_a, map_b and map_c are all given, each triangle's most
 * representative triple of map values is written into the three maps where it
 * draws. VORN_ERROR before any callback for a NULL queue, out_height,
 * out_random, parameters or callbacks, a negative point_count, NULL points
 * with a positive count, or a bad extent;
 * VORN_ERROR with the message "Error: not triangulation" for fewer than three
 * usable points not all on one line. Never VORN_CANCELLED. After
 * VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR, out_height, out_random and the
 * three maps come back as passed in.
 */
VORN_API int32_t MeshRasterizer_RenderPointCloud(VornQueue* queue, const float* points, float* out_height,
                                                 float* out_random, float* map_a, float* map_b, float* map_c,
                                                 MeshRasterizerParameters* parameters,
                                                 const HostCallbacks* callbacks);
/* FlowSimulation's parameters (20 bytes). */
typedef struct FlowParameters {
  int32_t width;         /* columns of every grid */
  int32_t height;        /* rows of every grid */
  float step_factor;     /* long traces take at most width x step_factor + 2 steps */
  float height_feedback; /* after each batch the heights traced over rise by 1e-5 x height_feedback per visit */
  int32_t seed;          /* seeds every random choice of the run */
} FlowParameters;

/*
 * Flow accumulation: pits of a copy of the heights are filled, then particles
 * seeded by seed_density (may be NULL: one particle per cell; otherwise a
 * cell seeds with that probability, NaN counting as 1) are traced downhill in
 * up to 32 batches, each adding to flow_map. flow_map receives values in
 * [0, 1) (its input is ignored; zeros when no particle is seeded); heights
 * and seed_density are only read. Every parameter value is accepted: a
 * step_factor whose batch weight is NaN, infinite or negative leaves those
 * batches out of the map. Reports progress up to 50 % and honours
 * cancel_requested (VORN_CANCELLED, with the batches done so far). Returns
 * VORN_DONE, VORN_CANCELLED, VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR (also,
 * before any callback, for a NULL queue, heights, flow_map, parameters or
 * callbacks, or a grid with no cell or 2^31 cells or more).
 */
VORN_API int32_t FlowSimulation(VornQueue* queue, float* heights, float* flow_map, float* seed_density,
                                const FlowParameters* parameters, const HostCallbacks* callbacks);

/* ColorTransportSimulation's parameters (36 bytes). */
typedef struct ColorTransportParameters {
  int32_t width;            /* columns of every grid */
  int32_t height;           /* rows of every grid */
  float step_factor;        /* long traces take at most width x step_factor + 2 steps */
  float deposit_strength;   /* own colour weight = 16 / (deposit_strength + 0.1) - 14 */
  float blend;              /* 0 keeps the colours; 1 moves visited cells fully to their blend target */
  float height_feedback;    /* after each batch the heights traced over rise by 1e-5 x height_feedback per visit */
  float carry_distance;     /* 0: particles take up the colour under them at every move; 1: about every height rows */
  uint8_t disable_wander;   /* nonzero: particles take no random turns */
  uint8_t reserved[3];      /* not read */
  int32_t seed;             /* seeds every random choice of the run */
} ColorTransportParameters;

/*
 * Colour transport: particles traced downhill as in FlowSimulation carry the
 * colours of color_plane_1 to _3 along their paths, and after each of up to
 * 32 batches every visited cell moves toward the mix of the colour that
 * arrived and its own. The three planes are read and overwritten; heights,
 * seed_density (may be NULL: every cell seeds) and trace_length_scale (may
 * be NULL: factor 1; else the step limit of particles starting in a cell is
 * scaled by its value) are only read. Every parameter value is accepted;
 * with blend in [0, 1] and deposit_strength in (-0.1, 1.0428] the results
 * stay within each plane's input range, from its least to its greatest
 * value as passed in (NaN left out): a blend that rounding would carry past
 * either end gives that end. A cell whose blend would divide by
 * a weight that is not positive, or give a value that is not finite, keeps
 * its colour. Reports progress up to 96.875 % and honours cancel_requested
 * (VORN_CANCELLED, with the batches done so far). Returns VORN_DONE,
 * VORN_CANCELLED, VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR (also, before any
 * callback, for a NULL queue, heights, colour plane, parameters or
 * callbacks, or a grid with no cell or 2^31 cells or more).
 */
VORN_API int32_t ColorTransportSimulation(VornQueue* queue, float* heights, float* color_plane_1, float* color_plane_2,
                                          float* color_plane_3, float* seed_density, float* trace_length_scale,
                                          const ColorTransportParameters* parameters, const HostCallbacks* callbacks);
/* ParallelErosionSimulation's parameters (84 bytes). */
typedef struct ParallelErosionParameters {
  int32_t width;             /* columns of every grid */
  int32_t height;            /* rows of every grid */
  float terrain_size;        /* horizontal extent of the grid; finite, > 0 */
  float height_scale;        /* terrain units per height unit; finite, > 0 */
  float feature_size;        /* largest eroded features (terrain units); any value, soft-clamped below 0.367 x terrain_size */
  uint32_t reserved_20;      /* not read */
  float iterations;          /* iterations of the coarse levels (finer levels fewer); any value, <= 0 or NaN runs none */
  uint32_t reserved_28;      /* not read */
  int32_t seed;              /* seed of the direction table and the spawn draws */
  float erosion_strength;    /* how much material the particles carry */
  uint32_t reserved_40;      /* not read */
  float shape_strength;      /* shaping pass strength; it runs only when > 0, and then must be at most 1e6 */
  float shape_mix;           /* shaping balance of gradient, mean drop and curvature; |value| <= 1e6 when shaping runs */
  float shape_detail;        /* finest level with full shaping strength, as a cell-size fraction; 0: every level */
  float steep_sensitivity;   /* slope multiplier compared with tan(steep_angle) */
  float steep_angle;         /* degrees: above it dips along a path are filled less */
  float flat_deposition;     /* deposition rate below tan(flat_angle) */
  float flat_angle;          /* degrees */
  float talus_deposition;    /* deposition rate near tan(talus_angle) */
  float talus_angle;         /* degrees */
  float capacity_scale;      /* weight of the carrying-capacity terms */
} ParallelErosionParameters;

/*
 * Particle erosion of a height field on a pyramid: droplets spawned over each
 * level (uniformly, or accepted with the probability spawn_density gives
 * their cell) run downhill, eroding and depositing, from the coarsest level
 * to the finest. heights is read and overwritten; flow_map receives
 * min(0.001 x visits, 1) of the finest level, deposition_map and erosion_map
 * the deposited and removed material (their inputs are ignored);
 * spawn_density (may be NULL: uniform spawning) is only read; unused is not
 * read. The text "1" goes to info first. Reports progress and honours
 * cancel_requested: VORN_CANCELLED with the partial result and the raw visit
 * counts in flow_map. Returns VORN_DONE, VORN_CANCELLED,
 * VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR: before any callback (the "1"
 * included) for a null queue, heights, flow_map, deposition_map, erosion_map,
 * parameters or callbacks, for a grid with no cell or 2^31 cells or more, and
 * for a record outside the ranges above or whose cell size terrain_size /
 * (columns x height_scale) is not a normal float for every column count from
 * width down to 1; with an error message when a shaping pass that the ranges
 * admit diverges and the results would not be finite.
 */
VORN_API int32_t ParallelErosionSimulation(VornQueue* queue, float* heights, const float* spawn_density,
                                           float* flow_map, float* deposition_map, void* unused, float* erosion_map,
                                           const ParallelErosionParameters* parameters,
                                           const HostCallbacks* callbacks);

/* ---- Debris scatter ---------------------------------------------------- */

/* DebrisSimulation's parameters (48 bytes). */
typedef struct DebrisParameters {
  uint32_t resolution;     /* every grid is resolution x resolution cells */
  float terrain_size;      /* horizontal extent of the grid; the unit of positions and radii */
  float height_scale;      /* terrain units that a stored height of 1 stands for */
  uint32_t particle_count; /* particles dropped in all, in batches of 1024 */
  float max_radius;        /* particle radius at the largest size */
  float min_radius;        /* particle radius at the smallest size (may exceed max_radius) */
  float friction;          /* kinetic friction coefficient of the motion */
  float restitution;       /* share of the reflected velocity an impact keeps */
  uint32_t unused_32;      /* not read */
  uint8_t render_unmoved;  /* nonzero: particles that never left their drop point are drawn too */
  uint8_t unused_37[3];    /* not read */
  uint32_t size_bias;      /* nonzero: most particles come out near min_radius */
  uint32_t seed;           /* seed of the particle batches and of the rock noise */
} DebrisParameters;

/*
 * Drops particle_count rock particles at random on a square height field,
 * lets each slide and bounce down the terrain for 1000 steps of 0.03 s, and
 * draws it into heights as a random faceted rock (heights are only ever
 * raised). ids receives, where a rock raised a cell, the id (in [0, 1]) of the
 * rock on top, else 0; mask is 1 where ids > 0, else 0; trace receives the
 * speed x 0.001 of the last particle that crossed each cell and keeps the
 * host's values elsewhere. The same inputs give the same results. Reports
 * progress 0 only and never asks for cancellation. Returns VORN_DONE,
 * VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR; VORN_ERROR before any callback
 * for a NULL argument (all are required) or a record outside these ranges:
 *   resolution      1 ... 46340 (resolution^2 below 2^31)
 *   terrain_size,   finite and positive, with resolution / terrain_size,
 *   height_scale    terrain_size / resolution, its reciprocal,
 *                   resolution x height_scale / terrain_size and
 *                   terrain_size / (resolution x height_scale) finite and
 *                   positive
 *   max_radius      finite and positive
 *   min_radius      finite, 0 or more; the largest radius in cells times
 *                   terrain_size / (resolution x height_scale) times
 *                   max(|0.3 - 0.1 min_radius / max_radius|, 0.2) at most 1e30
 *   friction,       finite; the speed a particle can reach in 1000 steps, with
 *   restitution     gravity adding 0.2943 (1 + max(0, -friction)) per step and
 *                   an impact multiplying by max(1, |0.25 + 0.75 restitution|)
 *                   and adding 2 |restitution|, at most 1e18 (restitution in
 *                   [0, 1] with friction -1e15 or more always passes)
 */
VORN_API int32_t DebrisSimulation(VornQueue* queue, float* heights, float* ids, float* mask, float* trace,
                                  const DebrisParameters* parameters, const HostCallbacks* callbacks);
/* Shade's and SunLightIntegral's parameters (120 bytes). Directions are in
 * the grid frame: x along increasing column, y along increasing row, z up. */
typedef struct LightingParameters {
  int32_t width;                  /* columns of every grid */
  int32_t height;                 /* rows of every grid */
  float terrain_size;             /* extent along the width; a cell is terrain_size / width wide */
  float height_scale;             /* factor from a stored height to world units */
  float light_direction[3];       /* towards the sun; not normalised */
  int32_t shadow_samples;         /* -8, -4: fixed patterns; 0: one ray; 1 to 17: rings over the sun disc */
  float sun_size;                 /* angular diameter of the sun, degrees */
  int32_t hybrid_ao;              /* nonzero: occlusion traced on a pyramid of coarser grids */
  int32_t ao_subdivisions;        /* sphere subdivision level of the occlusion directions, 0 to 10 */
  int32_t hybrid_ao_subdivisions; /* the level used instead with hybrid_ao, 0 to 10 */
  int32_t hybrid_ao_levels;       /* pyramid levels of hybrid_ao; capped so levels keep 2 cells per axis */
  float intensity;                /* factor of the sun and sky terms */
  float sun_intensity;            /* factor of the sun term */
  float sky_intensity;            /* factor of the sky term */
  float sun_color[3];             /* r, g, b of the sun term */
  float sky_color[3];             /* r, g, b of the sky term */
  float exposure;                 /* factor of the light when no colour planes are given */
  int32_t start_day;              /* SunLightIntegral: first day of the year */
  int32_t end_day;                /* SunLightIntegral: last day; before start_day wraps past the year's end */
  float latitude;                 /* SunLightIntegral: degrees */
  float azimuth_offset;           /* SunLightIntegral: degrees added to the sun's azimuth */
  float turbidity;                /* SunLightIntegral: atmospheric attenuation, 0 for none, at least 0 */
  uint8_t diffuse_enabled;        /* the diffuse term is computed and composed */
  uint8_t ambient_enabled;        /* the sky term is composed */
  uint8_t shadows_enabled;        /* with diffuse_enabled: shadows are traced and composed */
  uint8_t ao_enabled;             /* with ambient_enabled: ambient occlusion is composed */
  uint8_t keep_ao;                /* ambient_occlusion is composed as passed, not traced */
  uint8_t reserved[3];            /* not read */
} LightingParameters;

/*
 * Lights a height field: a diffuse term from the surface normals, soft
 * shadows traced towards the sun disc, ambient occlusion traced over the sky,
 * composed into light_r, light_g and light_b (every cell, every call) as
 * diffuse x shadows x sun + occlusion x sky, times exposure, or times the
 * colour planes when all three are given (color_r, color_g, color_b may be
 * NULL; only read). heights is only read. diffuse, shadows and
 * ambient_occlusion receive their term when it is computed and are composed
 * when enabled; each may be NULL when its flags leave it out. Grids of any
 * width x height. Returns VORN_DONE, VORN_OUT_OF_DEVICE_MEMORY or VORN_ERROR
 * (before any callback for a NULL queue, record, callbacks, heights, light
 * grid or enabled term's grid; a grid with no cell or 2^31 cells or more; a
 * shadow_samples other than -8, -4 or 0 to 17 with shadows traced; an
 * occlusion level outside 0 to 10 with occlusion traced: the directions of
 * level 10 take about 1.2 GB of host memory while they are made, and each
 * level beyond four times as much); never VORN_CANCELLED. Reports progress 0
 * once.
 */
VORN_API int32_t Shade(VornQueue* queue, float* heights, float* diffuse, float* shadows, float* ambient_occlusion,
                       float* light_r, float* light_g, float* light_b, float* color_r, float* color_g,
                       float* color_b, const LightingParameters* parameters, const HostCallbacks* callbacks);

/*
 * Direct sun light per cell integrated over the days start_day to end_day
 * (wrapping past the year's end when end_day < start_day) at `latitude`: up
 * to 2000 sun positions over the period, each weighted for the atmosphere by
 * `turbidity` (0 for none) and traced for shadows on the grid halved once.
 * Reads width, height, terrain_size, height_scale, start_day, end_day,
 * latitude, azimuth_offset and turbidity. heights is only read; light
 * receives a value of at least 0 in every cell. Grids of any width x height
 * of at least 2 x 2. Returns VORN_DONE, VORN_OUT_OF_DEVICE_MEMORY or
 * VORN_ERROR (before any callback for a NULL argument, a grid of fewer than
 * 2 rows or columns or of 2^31 cells or more, a period of no day: end_day
 * more than 365 days before start_day, or a turbidity below 0 or not a
 * number, which would amplify the light); never VORN_CANCELLED. Calls neither
 * reserve_memory, release_memory nor progress.
 */
VORN_API int32_t SunLightIntegral(VornQueue* queue, float* heights, float* light,
                                  const LightingParameters* parameters, const HostCallbacks* callbacks);

#ifdef __cplusplus
}
#endif

#endif /* VORN_VORN_H */
