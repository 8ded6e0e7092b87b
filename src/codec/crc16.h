// CRC-16/CCITT-FALSE: polynomial 0x1021, register from 0xFFFF, most
// significant bit first, no final XOR. CHD images keep it for their map and
// for each v5 hunk, so every byte of a CHD's data goes through it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

uint16_t Crc16Ccitt(std::span<const uint8_t> bytes);

// The ways of computing it: sixteen bytes a step from tables, and folding
// sixteen bytes at a time by carry-less multiplication (x86-64 PCLMULQDQ)
// where the processor has it. Crc16Ccitt takes the fastest one available;
// they are named here so that each can be checked on its own.
enum class Crc16Kernel { Table, Clmul };
bool Crc16KernelAvailable(Crc16Kernel kernel);
// The kernel must be available.
uint16_t Crc16CcittWith(Crc16Kernel kernel, std::span<const uint8_t> bytes);
