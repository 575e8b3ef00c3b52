// Queues: in-order effects, asynchronous error lists and their delivery,
// deferred execution, command recording rules and the device fault knobs
// that act on queues, kernels, copies and fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

namespace {

using hostsycl::exec_mode;

// Collects what a queue's handler receives, one entry per call.
struct error_log {
  // One inner vector per handler call, holding the what() text of each exception in list order.
  std::vector<std::vector<std::string>> batches;
  // Error codes of all calls, flattened in the order they were received.
  std::vector<sycl::errc> codes;

  // The handler captures this, so the log must outlive any queue that may call it. Every test
  // declares the log before its queue, so the log is destroyed after the queue.
  sycl::async_handler handler() {
    return [this](sycl::exception_list list) {
      std::vector<std::string> batch;
      for (const auto& e : list) {
        try {
          // Rethrowing recovers the typed exception. Only sycl::exception is caught here, so an
          // exception of any other type leaves the handler and propagates out of the call that
          // delivered it.
          std::rethrow_exception(e);
        } catch (const sycl::exception& ex) {
          batch.push_back(ex.what());
          // The error_code's integer value is cast back to errc so that tests can compare it with
          // enumerators.
          codes.push_back(static_cast<sycl::errc>(ex.code().value()));
        }
      }
      // The batch is pushed even when it is empty, so batches.size() counts handler calls, not
      // errors.
      batches.push_back(batch);
    };
  }
};

// Whatever device the current device list puts first; tests that install a registry get that
// registry's first device instead.
sycl::device host_device() { return sycl::device::get_devices()[0]; }

// Each command starts only after the previous one, so the values trace through all four: the fill
// sets 1, the kernel makes data[i] = 1*2 + i (so data[10] = 12), the task negates data[0] from 2
// to -2, and the memset zeroes data[255].
TEST(Queue, CommandsTakeEffectInSubmissionOrder) {
  sycl::queue q{sycl::cpu_selector_v};
  int* data = sycl::malloc_shared<int>(256, q);
  q.fill(data, 1, 256);
  // Each item reads the value the fill wrote. The queue is not created in_order, so this relies on
  // the submission-order guarantee the test checks.
  q.parallel_for(sycl::range<1>{256}, [=](sycl::id<1> i) { data[i] = data[i] * 2 + static_cast<int>(i[0]); });
  q.single_task([=] { data[0] = -data[0]; });
  q.memset(data + 255, 0, sizeof(int));
  q.wait();
  EXPECT_EQ(data[0], -2);
  EXPECT_EQ(data[10], 12);
  EXPECT_EQ(data[255], 0);
  sycl::free(data, q);
}

TEST(Queue, ShortcutsAcceptEventDependencies) {
  sycl::queue q;
  int* data = sycl::malloc_device<int>(16, q);
  sycl::event e = q.fill(data, 7, 16);
  // The event from the fill is passed as a dependency, and e is rebound to the kernel's event,
  // which the single_task then waits on.
  e = q.parallel_for(sycl::range<1>{16}, e, [=](sycl::item<1> it) { data[it.get_linear_id()] += 1; });
  q.single_task(std::vector<sycl::event>{e}, [=] { data[0] = 0; }).wait();
  std::vector<int> out(16);
  q.copy(data, out.data(), 16).wait();
  EXPECT_EQ(out[0], 0);
  // The fill writes 7 and the kernel adds 1. Lane 0 is then overwritten with 0 by the task.
  EXPECT_EQ(out[15], 8);
  // e is the parallel_for's event. It reports complete because the task that depended on it has
  // been waited for.
  EXPECT_EQ(e.get_info<sycl::info::event::command_execution_status>(), sycl::info::event_command_status::complete);
  sycl::free(data, q);
}

TEST(Queue, DefaultHostDeviceQueueIsInOrderWhenAsked) {
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  EXPECT_TRUE(q.is_in_order());
  EXPECT_TRUE(q.get_device().is_cpu());
  // The host CPU device reports the OpenMP backend.
  EXPECT_EQ(q.get_backend(), sycl::backend::omp);
  EXPECT_EQ(q.get_context().get_devices().size(), 1u);
}

TEST(Queue, SecondCommandInOneGroupIsRejected) {
  sycl::queue q;
  int* p = sycl::malloc_host<int>(1, q);
  try {
    // A command group may hold only one command. The second memset makes submit throw
    // errc::invalid, and the free after the catch runs in both outcomes.
    q.submit([&](sycl::handler& h) {
      h.memset(p, 0, sizeof(int));
      h.memset(p, 0, sizeof(int));
    });
    FAIL() << "expected errc::invalid";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::invalid);
  }
  sycl::free(p, q);
}

TEST(AsyncErrors, DeliveredOnlyByTheTwoCallsOneBatchEach) {
  error_log log;
  sycl::queue q{host_device(), log.handler()};
  // q is captured by reference, but n is copied into the host task, because the task may run after
  // this lambda has returned.
  auto failing = [&](int n) {
    q.submit([&](sycl::handler& h) {
      h.host_task([n] { throw sycl::exception(sycl::errc::runtime, "failure " + std::to_string(n)); });
    });
  };
  failing(1);
  failing(2);
  q.wait();  // wait alone delivers nothing
  EXPECT_TRUE(log.batches.empty());
  // Both pending errors arrive in a single handler call, in submission order.
  q.wait_and_throw();
  ASSERT_EQ(log.batches.size(), 1u);
  EXPECT_EQ(log.batches[0], (std::vector<std::string>{"failure 1", "failure 2"}));
  q.wait_and_throw();  // nothing pending: no call
  EXPECT_EQ(log.batches.size(), 1u);
  failing(3);
  // The assertion after this call relies on the host task having already run in the default
  // execution mode; the deferred test below shows the opposite case.
  q.throw_asynchronous();
  ASSERT_EQ(log.batches.size(), 2u);
  EXPECT_EQ(log.batches[1], (std::vector<std::string>{"failure 3"}));
}

TEST(AsyncErrors, HandlerRethrowingNonSyclExceptionPropagates) {
  sycl::queue q{host_device(), [](sycl::exception_list list) {
                  // Rethrows the first exception in the list, so a std::out_of_range leaves the
                  // handler and then wait_and_throw.
                  for (const auto& e : list) std::rethrow_exception(e);
                }};
  q.submit([&](sycl::handler& h) { h.host_task([] { throw std::out_of_range("index"); }); });
  EXPECT_THROW(q.wait_and_throw(), std::out_of_range);
  EXPECT_NO_THROW(q.wait_and_throw());  // the batch was consumed
}

TEST(AsyncErrors, ArePerQueueAndSharedByCopies) {
  error_log a_log, b_log;
  sycl::queue a{host_device(), a_log.handler()};
  sycl::queue b{host_device(), b_log.handler()};
  // A copy shares the original's pending-error state and its handler, so an error submitted
  // through a_copy is reported by a's handler.
  sycl::queue a_copy = a;
  EXPECT_EQ(a, a_copy);
  EXPECT_NE(a, b);
  a_copy.submit([&](sycl::handler& h) { h.host_task([] { throw sycl::exception(sycl::errc::kernel, "from a"); }); });
  // b has nothing pending, so its handler is not called.
  b.wait_and_throw();
  EXPECT_TRUE(b_log.batches.empty());
  a.wait_and_throw();
  ASSERT_EQ(a_log.batches.size(), 1u);
  EXPECT_EQ(a_log.codes, std::vector<sycl::errc>{sycl::errc::kernel});
}

TEST(AsyncErrors, KernelExceptionBecomesOneErrorAndAbandonsTheLaunch) {
  // In serial mode the items run in index order, so the throw at item 5000 stops items 5001 to
  // 9999 from running.
  hostsycl::scoped_exec_mode serial(exec_mode::serial);
  error_log log;
  sycl::queue q{host_device(), log.handler()};
  int* visited = sycl::malloc_shared<int>(10000, q);
  // Zeroed and waited for first, so a 0 left in visited[9999] proves that item never ran.
  q.fill(visited, 0, 10000).wait();
  q.parallel_for(sycl::range<1>{10000}, [=](sycl::id<1> i) {
    visited[i] = 1;
    if (i[0] == 5000) throw sycl::exception(sycl::errc::kernel, "bad item");  // lint: allow
  });
  q.wait_and_throw();
  ASSERT_EQ(log.batches.size(), 1u);
  EXPECT_EQ(log.batches[0], std::vector<std::string>{"bad item"});
  EXPECT_EQ(visited[9999], 0) << "items after the failure must not run in serial mode";
  sycl::free(visited, q);
}

TEST(AsyncErrors, PendingErrorsAreDiscardedWithTheQueue) {
  // Replaces the device list with a single host CPU for the test's scope, so stats are read from
  // that device alone.
  hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  sycl::device dev = sycl::device::get_devices()[0];
  {
    // The empty handler is never invoked because nothing calls wait_and_throw or
    // throw_asynchronous. The queue is destroyed at the closing brace with the error still
    // pending, and the device stats count it as discarded.
    sycl::queue q{dev, [](sycl::exception_list) {}};
    q.submit([&](sycl::handler& h) { h.host_task([] { throw sycl::exception(sycl::errc::runtime, "lost"); }); });
  }
  EXPECT_EQ(hostsycl::sim::get_stats(dev).discarded_errors, 1u);
}

TEST(Deferred, ResultIsNotVisibleBeforeWait) {
  // In deferred mode a command runs only at a synchronisation point, such as a queue or event
  // wait.
  hostsycl::scoped_exec_mode deferred(exec_mode::deferred);
  sycl::queue q;
  int* p = sycl::malloc_shared<int>(4, q);
  // Waiting on the fill runs it, so every lane starts at 0.
  q.fill(p, 0, 4).wait();
  q.single_task([=] { p[0] = 42; });
  // The task is only recorded so far; shared memory still holds the fill's value.
  EXPECT_EQ(p[0], 0);
  q.wait();
  EXPECT_EQ(p[0], 42);
  sycl::event e = q.single_task([=] { p[1] = 7; });
  EXPECT_EQ(p[1], 0);
  e.wait();  // an event's wait runs its queue
  EXPECT_EQ(p[1], 7);
  // This task is left pending on purpose. The free on the next line runs it before releasing p.
  q.single_task([=] { p[2] = 9; });
  sycl::free(p + 0, q);  // free is a synchronisation point of every queue; p stays valid until then
}

TEST(Deferred, ErrorsSurfaceWhenTheCommandFinallyRuns) {
  hostsycl::scoped_exec_mode deferred(exec_mode::deferred);
  error_log log;
  sycl::queue q{host_device(), log.handler()};
  q.submit([&](sycl::handler& h) { h.host_task([] { throw sycl::exception(sycl::errc::runtime, "late"); }); });
  // In deferred mode throw_asynchronous does not run pending commands, so the task has not thrown
  // yet and nothing is delivered.
  q.throw_asynchronous();
  EXPECT_TRUE(log.batches.empty());
  // wait_and_throw first runs the task and then delivers its error in one call.
  q.wait_and_throw();
  ASSERT_EQ(log.batches.size(), 1u);
}

// ---- Fault knobs acting on queues and kernels --------------------------------

class QueueFaults : public testing::Test {
 protected:
  // Two simulated devices for each test's scope: a HIP GPU with its architecture string and 16ull
  // << 30 bytes (16 GiB) of memory, and the host CPU.
  hostsycl::sim::scoped_registry registry_{
      {hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16ull << 30), hostsycl::sim::host_cpu()}};
  // at(0) throws if the registry lists no GPU.
  sycl::device gpu_ = sycl::device::get_devices(sycl::info::device_type::gpu).at(0);
};

TEST_F(QueueFaults, QueueCreationFailsTheGivenNumberOfTimes) {
  // The first two constructions throw errc::runtime, and the third, on the last line of the test,
  // succeeds.
  hostsycl::sim::faults_of(gpu_).queue_creation_failures = 2;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      sycl::queue q{gpu_};
      FAIL() << "attempt " << attempt << " should fail";
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::errc::runtime);
    }
  }
  EXPECT_NO_THROW(sycl::queue{gpu_});
}

TEST_F(QueueFaults, SkippedKernelsLeaveMemoryButCopiesStillRun) {
  sycl::queue q{gpu_};
  int* d = sycl::malloc_device<int>(4, q);
  q.fill(d, 5, 4).wait();
  // Set only after the fill has finished. The next kernel is skipped, but the memcpy, a transfer,
  // still runs, so the host reads 5, not 1.
  hostsycl::sim::faults_of(gpu_).skip_kernels = true;
  q.single_task([=] { d[0] = 1; });
  int host[4] = {};
  q.memcpy(host, d, sizeof host).wait();
  EXPECT_EQ(host[0], 5);
  EXPECT_EQ(host[3], 5);
  sycl::free(d, q);
}

TEST_F(QueueFaults, KernelFailuresRecordTheConfiguredError) {
  error_log log;
  sycl::queue q{gpu_, log.handler()};
  auto& f = hostsycl::sim::faults_of(gpu_);
  // One kernel failure with the configured code and text. Only one code is logged and d[0] ends at
  // 2, so the second kernel ran normally.
  f.kernel_failures = 1;
  f.kernel_failure_code = sycl::errc::memory_allocation;
  f.kernel_failure_text = "out of resources";
  int* d = sycl::malloc_shared<int>(1, q);
  q.single_task([=] { d[0] = 1; });
  q.single_task([=] { d[0] = 2; });
  q.wait_and_throw();
  EXPECT_EQ(d[0], 2);
  ASSERT_EQ(log.codes, std::vector<sycl::errc>{sycl::errc::memory_allocation});
  EXPECT_NE(log.batches[0][0].find("out of resources"), std::string::npos);
  sycl::free(d, q);
}

// The n-th next kernel runs to its end before it records its error; the
// kernels before and after it run and record nothing.
TEST_F(QueueFaults, AKernelFailingAfterItsRunHasWritten) {
  error_log log;
  sycl::queue q{gpu_, log.handler()};
  auto& f = hostsycl::sim::faults_of(gpu_);
  // Counting from the next kernel, the second one (k = 1) runs and then fails. That is why d[1]
  // still holds 11 and the knob reads 0 afterwards.
  f.fail_kernel_after = 2;
  f.kernel_failure_text = "fault after the run";
  int* d = sycl::malloc_shared<int>(3, q);
  for (int k = 0; k < 3; ++k) q.single_task([=] { d[k] = 10 + k; });
  q.wait_and_throw();
  EXPECT_EQ(d[0], 10);
  EXPECT_EQ(d[1], 11);
  EXPECT_EQ(d[2], 12);
  ASSERT_EQ(log.codes, std::vector<sycl::errc>{sycl::errc::kernel});
  EXPECT_NE(log.batches[0][0].find("fault after the run"), std::string::npos);
  EXPECT_EQ(f.fail_kernel_after, 0u);
  sycl::free(d, q);
}

// The n-th next kernel does not run and records its error; the kernels
// before and after it run and record nothing.
TEST_F(QueueFaults, AKernelFailingBeforeItRuns) {
  error_log log;
  sycl::queue q{gpu_, log.handler()};
  auto& f = hostsycl::sim::faults_of(gpu_);
  f.fail_kernel_before = 2;
  f.kernel_failure_text = "fault before the run";
  int* d = sycl::malloc_shared<int>(3, q);
  // Written from the host through shared memory, so the skipped kernel's lane visibly keeps 0.
  for (int k = 0; k < 3; ++k) d[k] = 0;
  for (int k = 0; k < 3; ++k) q.single_task([=] { d[k] = 10 + k; });
  q.wait_and_throw();
  EXPECT_EQ(d[0], 10);
  EXPECT_EQ(d[1], 0);
  EXPECT_EQ(d[2], 12);
  ASSERT_EQ(log.codes, std::vector<sycl::errc>{sycl::errc::kernel});
  EXPECT_NE(log.batches[0][0].find("fault before the run"), std::string::npos);
  EXPECT_EQ(f.fail_kernel_before, 0u);
  sycl::free(d, q);
}


// ---- Failing copies and fills -------------------------------------------------

// One copy or fill command that writes four ints, every byte `value`, at
// `dst` (shared memory): each form the queue and the handler offer.
struct transfer_form {
  // Used as the test-name suffix and printed by PrintTo.
  const char* name;
  // Issues the command. The queue forms do not wait; the buffer forms complete when their buffer
  // is destroyed.
  void (*write)(sycl::queue& q, int* dst, unsigned char value);
};

// Each form writes this many ints, so three writes fill the 12-int block of the parameterised
// test.
constexpr std::size_t ints_per_write = 4;

// The int whose every byte equals value, repeated ints_per_write times, which is the pattern
// memset produces. Value 0 gives all zeros.
std::vector<int> ints_of(unsigned char value) {
  int word = 0;
  std::memset(&word, value, sizeof word);
  return std::vector<int>(ints_per_write, word);
}

// The source of a copy: kept alive to the end of the test, since the buffer
// forms read it only when their command runs.
const int* source_of(unsigned char value) {
  // One cached vector per possible byte value, indexed by the unsigned char and filled on first
  // use. Because it is static, and never refilled once non-empty, the returned pointer stays valid
  // after the command is issued.
  static std::vector<int> sources[256];
  if (sources[value].empty()) sources[value] = ints_of(value);
  return sources[value].data();
}

const transfer_form transfer_forms[] = {
    {"queue_memcpy",
     [](sycl::queue& q, int* dst, unsigned char v) { q.memcpy(dst, source_of(v), ints_per_write * sizeof(int)); }},
    {"queue_memset", [](sycl::queue& q, int* dst, unsigned char v) { q.memset(dst, v, ints_per_write * sizeof(int)); }},
    {"queue_fill", [](sycl::queue& q, int* dst, unsigned char v) { q.fill(dst, *source_of(v), ints_per_write); }},
    {"queue_copy", [](sycl::queue& q, int* dst, unsigned char v) { q.copy(source_of(v), dst, ints_per_write); }},
    {"accessor_fill",
     [](sycl::queue& q, int* dst, unsigned char v) {
       // A buffer over the host pointer dst. Under SYCL buffer rules its destructor waits for the
       // command and writes the data back to dst, so this form finishes before write returns.
       sycl::buffer<int> buffer(dst, sycl::range<1>(ints_per_write));
       // The fill value is the int whose bytes all equal v, matching the pattern of the memset
       // form.
       q.submit([&](sycl::handler& h) { h.fill(sycl::accessor{buffer, h, sycl::write_only}, *source_of(v)); });
     }},
    {"copy_to_accessor",
     [](sycl::queue& q, int* dst, unsigned char v) {
       sycl::buffer<int> buffer(dst, sycl::range<1>(ints_per_write));
       q.submit([&](sycl::handler& h) { h.copy(source_of(v), sycl::accessor{buffer, h, sycl::write_only}); });
     }},
    {"copy_from_accessor",
     [](sycl::queue& q, int* dst, unsigned char v) {
       // The buffer wraps the cached source, and the command copies from its read accessor into
       // dst.
       sycl::buffer<int> buffer(source_of(v), sycl::range<1>(ints_per_write));
       q.submit([&](sycl::handler& h) { h.copy(sycl::accessor{buffer, h, sycl::read_only}, dst); });
     }},
};

// Lets gtest print the parameter by its name instead of its raw bytes.
void PrintTo(const transfer_form& f, std::ostream* out) { *out << f.name; }

class TransferFaults : public QueueFaults, public testing::WithParamInterface<transfer_form> {};

// The n-th next copy or fill does not run and records an error; the
// commands before and after it run, kernels neither count nor fail, and
// every transfer is counted.
TEST_P(TransferFaults, TheNthTransferDoesNotRunAndRecordsAnError) {
  const transfer_form& form = GetParam();
  error_log log;
  sycl::queue q{gpu_, log.handler()};
  auto& f = hostsycl::sim::faults_of(gpu_);
  int* d = sycl::malloc_shared<int>(3 * ints_per_write, q);
  std::fill_n(d, 3 * ints_per_write, 0);
  // The snapshot is taken before any counted command, so the differences below count only this
  // test's commands.
  const hostsycl::sim::stats start = hostsycl::sim::get_stats(gpu_);
  // The second transfer from now fails: the write of 1 succeeds, the empty kernel does not count,
  // the write of 2 fails, and the write of 3 succeeds.
  f.fail_transfer_before = 2;
  form.write(q, d, 1);
  // A kernel placed between the transfers; it must not advance the transfer count.
  q.single_task([] {});
  form.write(q, d + ints_per_write, 2);
  form.write(q, d + 2 * ints_per_write, 3);
  q.wait_and_throw();
  EXPECT_EQ(std::vector<int>(d, d + ints_per_write), ints_of(1));
  // Zeroed by std::fill_n above, so this lane shows whether the failed command wrote anything.
  EXPECT_EQ(std::vector<int>(d + ints_per_write, d + 2 * ints_per_write), ints_of(0)) << "the failed transfer wrote";
  EXPECT_EQ(std::vector<int>(d + 2 * ints_per_write, d + 3 * ints_per_write), ints_of(3));
  ASSERT_EQ(log.codes, std::vector<sycl::errc>{sycl::errc::runtime});
  EXPECT_NE(log.batches[0][0].find("injected failure of a copy or fill"), std::string::npos);
  EXPECT_EQ(f.fail_transfer_before, 0u);
  const hostsycl::sim::stats end = hostsycl::sim::get_stats(gpu_);
  // The failed transfer is still counted: three transfers and one kernel.
  EXPECT_EQ(end.transfers - start.transfers, 3u);
  EXPECT_EQ(end.kernels - start.kernels, 1u);
  sycl::free(d, q);
}

INSTANTIATE_TEST_SUITE_P(Forms, TransferFaults, testing::ValuesIn(transfer_forms),
                         [](const auto& info) { return std::string(info.param.name); });

// A kernel's fault knobs count kernels only, and the transfer knob transfers only.
TEST_F(QueueFaults, KernelAndTransferFaultsCountTheirOwnCommands) {
  error_log log;
  sycl::queue q{gpu_, log.handler()};
  auto& f = hostsycl::sim::faults_of(gpu_);
  int* d = sycl::malloc_shared<int>(4, q);
  std::fill_n(d, 4, 0);
  // Each knob counts only its own kind. The first fill and first kernel succeed, and the second of
  // each fails, giving {1, 1, 0, 0}; the codes arrive in submission order, runtime before kernel.
  f.fail_kernel_before = 2;
  f.fail_transfer_before = 2;
  q.fill(d, 1, 1);
  q.single_task([=] { d[1] = 1; });
  q.fill(d + 2, 1, 1);  // the second transfer
  q.single_task([=] { d[3] = 1; });  // the second kernel
  q.wait_and_throw();
  EXPECT_EQ(std::vector<int>(d, d + 4), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(log.codes, (std::vector<sycl::errc>{sycl::errc::runtime, sycl::errc::kernel}));
  sycl::free(d, q);
}

// ---- A device that stays failed -----------------------------------------------

// The first failure: a knob set to fail the next command of its kind, and
// that command.
struct first_failure {
  const char* name;
  // The errc this first failure records: kernel for the kernel knobs, runtime for the transfer
  // knob.
  sycl::errc code;
  // Sets the knob to fail the very next command and then issues that command, without waiting.
  void (*fail_next)(sycl::queue& q, hostsycl::sim::faults& f, int* d);
};

const first_failure first_failures[] = {
    {"kernel_failures", sycl::errc::kernel,
     [](sycl::queue& q, hostsycl::sim::faults& f, int*) {
       f.kernel_failures = 1;
       q.single_task([] {});
     }},
    {"fail_kernel_before", sycl::errc::kernel,
     [](sycl::queue& q, hostsycl::sim::faults& f, int*) {
       f.fail_kernel_before = 1;
       q.single_task([] {});
     }},
    {"fail_kernel_after", sycl::errc::kernel,
     [](sycl::queue& q, hostsycl::sim::faults& f, int*) {
       f.fail_kernel_after = 1;
       q.single_task([] {});
     }},
    {"fail_transfer_before", sycl::errc::runtime,
     [](sycl::queue& q, hostsycl::sim::faults& f, int* d) {
       f.fail_transfer_before = 1;
       // A one-int fill of d[0]. The value is irrelevant because the test resets *d to 0
       // afterwards.
       q.fill(d, 1, 1);
     }},
};

// A later command and whether it took effect: an allocation that gives a
// block, or a command that writes 7s into d[0] (zero before).
struct later_step {
  const char* name;
  sycl::errc code;  // of its error on a failed device
  // Runs the step to completion and reports whether its effect is visible.
  bool (*took_effect)(sycl::queue& q, int* d);
};

// Frees the block before answering, so the device's bytes_in_use is back where it started.
template <sycl::usm::alloc Kind>
bool allocates(sycl::queue& q, int*) {
  void* block = sycl::malloc(64, q, Kind);
  sycl::free(block, q);
  return block != nullptr;
}

constexpr int seven = 7;
// The int whose four bytes are each seven, which is what a memset with value seven produces.
constexpr int seven_bytes = 0x07070707;

const later_step later_steps[] = {
    {"malloc_device", sycl::errc::memory_allocation, allocates<sycl::usm::alloc::device>},
    {"malloc_shared", sycl::errc::memory_allocation, allocates<sycl::usm::alloc::shared>},
    {"malloc_host", sycl::errc::memory_allocation, allocates<sycl::usm::alloc::host>},
    {"memcpy", sycl::errc::runtime,
     [](sycl::queue& q, int* d) {
       q.memcpy(d, &seven, sizeof seven).wait();
       return d[0] == seven;
     }},
    {"memset", sycl::errc::runtime,
     [](sycl::queue& q, int* d) {
       // memset writes the byte seven into each of the four bytes of d[0].
       q.memset(d, seven, sizeof(int)).wait();
       return d[0] == seven_bytes;
     }},
    {"fill", sycl::errc::runtime,
     [](sycl::queue& q, int* d) {
       q.fill(d, seven, 1).wait();
       return d[0] == seven;
     }},
    {"kernel", sycl::errc::kernel,
     [](sycl::queue& q, int* d) {
       q.single_task([=] { d[0] = seven; }).wait();
       return d[0] == seven;
     }},
};

struct sticky_case {
  const first_failure* first;
  const later_step* later;
  // Whether the device is set to stay failed after its first injected failure.
  bool stays_failed;
};

void PrintTo(const sticky_case& c, std::ostream* out) {
  *out << c.first->name << "_then_" << c.later->name << (c.stays_failed ? "_stays_failed" : "_recovers");
}

// Every combination of first failure, later step and knob setting: 4 × 7 × 2 = 56 cases.
std::vector<sticky_case> sticky_cases() {
  std::vector<sticky_case> cases;
  for (const first_failure& first : first_failures)
    for (const later_step& later : later_steps)
      for (const bool stays : {true, false}) cases.push_back({&first, &later, stays});
  return cases;
}

class StaysFailed : public QueueFaults, public testing::WithParamInterface<sticky_case> {};

// After the first injected failure a device that stays failed refuses each
// later step, each time it is tried, with an error of the step's kind, and
// still frees memory; once its faults are reset it works again. Without the
// knob the step after the failure works.
TEST_P(StaysFailed, EveryLaterStepFailsUntilTheFaultsAreReset) {
  const sticky_case& c = GetParam();
  error_log log;
  sycl::queue q{gpu_, log.handler()};
  auto& f = hostsycl::sim::faults_of(gpu_);
  int* d = sycl::malloc_shared<int>(1, q);
  // A separate device block, so the test can see that freeing still lowers bytes_in_use on a
  // failed device.
  void* held = sycl::malloc_device(4096, q);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(held, nullptr);
  // Snapshot taken after both allocations; the free below must lower it by exactly 4096.
  const std::uint64_t in_use = hostsycl::sim::get_stats(gpu_).bytes_in_use;
  // Set before the first failure, so the failure leaves the device failed.
  f.stays_failed = c.stays_failed;
  c.first->fail_next(q, f, d);
  q.wait_and_throw();
  // The first failure is logged exactly once, with its kind's code.
  ASSERT_EQ(log.codes, std::vector<sycl::errc>{c.first->code});

  *d = 0;
  if (!c.stays_failed) {
    // Without the knob the step after the failure works and logs nothing new.
    EXPECT_TRUE(c.later->took_effect(q, d));
    q.wait_and_throw();
    EXPECT_EQ(log.codes, std::vector<sycl::errc>{c.first->code});
  } else {
    // Two attempts, each refused with its own error, so two copies of the step's code follow the
    // first one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(c.later->took_effect(q, d)) << "attempt " << attempt;
      EXPECT_EQ(*d, 0);
    }
    q.wait_and_throw();
    EXPECT_EQ(log.codes, (std::vector<sycl::errc>{c.first->code, c.later->code, c.later->code}));
    sycl::free(held, q);
    // Cleared so that the free at the end of the test, shared by both branches, does not free the
    // block a second time.
    held = nullptr;
    EXPECT_EQ(hostsycl::sim::get_stats(gpu_).bytes_in_use, in_use - 4096) << "freeing works on a failed device";

    // Value-initialising the faults resets every knob, stays_failed included, and the following
    // step must then work and log nothing.
    f = {};
    EXPECT_TRUE(c.later->took_effect(q, d)) << "after the faults are reset";
    q.wait_and_throw();
    EXPECT_EQ(log.codes.size(), 3u);
  }
  sycl::free(held, q);
  sycl::free(d, q);
}

// Names each case through PrintTo, for example kernel_failures_then_malloc_device_stays_failed.
INSTANTIATE_TEST_SUITE_P(Steps, StaysFailed, testing::ValuesIn(sticky_cases()), [](const auto& info) {
  std::ostringstream name;
  PrintTo(info.param, &name);
  return name.str();
});

}  // namespace
