// Random bytes from the system's source, for names and ids a peer or another
// local user must not be able to predict.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ft_engine {

void fill_random(void* out, std::size_t n);
uint64_t random_u64();

} // namespace ft_engine
