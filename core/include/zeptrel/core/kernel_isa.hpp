#pragma once
// Which instruction set the numeric kernels run on. The best supported set is picked at start
// up; tests and benchmarks may switch to compare them.
namespace zeptrel::core {

enum class KernelIsa { baseline, avx2_fma, avx512 };

KernelIsa kernel_isa();
bool kernel_isa_supported(KernelIsa isa);
// Not safe while other threads are running kernels. Throws std::invalid_argument when the CPU
// lacks the instructions.
void set_kernel_isa(KernelIsa isa);

const char* kernel_isa_name(KernelIsa isa);

}  // namespace zeptrel::core
