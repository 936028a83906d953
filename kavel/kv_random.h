// The engine's random generator (a 64-bit Mersenne twister seeded once from the platform's
// random device) and its helpers. Tests and replays set the seed to get the same draws.
#pragma once

#include <cstdint>
#include <vector>

void kv_random_seed(uint64_t seed);

float randf01();                        // [0, 1)
float randf(float p_min, float p_max);  // [min, max); min > max is reported and gives max
int32_t randi(int32_t p_min, int32_t p_max);  // [min, max] without modulo bias; same check
int32_t randbit();                      // 0 or 1
int32_t randsign();                     // -1 or 1
// 0 .. n-1 shuffled: for i from 1 to n-1, swap element i with one drawn from 0 .. i.
std::vector<int32_t> kv_random_permutation(int32_t n);
