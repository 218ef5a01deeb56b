/* Board hardware layer: GPIO lines, byte access to I2C devices, the EDID
 * EEPROMs of the two DVI ports (read, write, erase, checksum), the built-in
 * EDID images, the DVI hot-plug lines and state, and the display modes a
 * monitor supports. C-callable. Unless noted, functions return 0 on success
 * and -1 on failure; "port" is 0 or 1. */
#ifndef HAL_H
#define HAL_H

#include <linux/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* GPIO lines. create_gpio exports a line and makes it an output unless it is
 * exported already; set_gpio writes its value; set_gpio_0/1 do both. */
int create_gpio(int n);
int set_gpio(int n, int value);
int set_gpio_0(int n);
int set_gpio_1(int n);

/* SMBus byte-data access on an open bus descriptor (platform_i2c_open) whose
 * slave is selected. */
int hal_smbus_access(int fd, char read_write, unsigned char command, union i2c_smbus_data *data);
int hal_smbus_read_byte(int fd, unsigned char reg); /* the byte (0-255) or -1 */
int hal_smbus_write_byte(int fd, unsigned char reg, unsigned char value);

/* Register `reg` of `slave` on "/dev/i2c-1" when bus is 1, "/dev/i2c-0"
 * otherwise: the byte or -1. */
int hal_get_register(int bus, int slave, int reg);

/* EDID EEPROMs: 128 bytes at slave 0x50 of the port's bus. */
#define HAL_EDID_EEPROM_SLAVE 0x50
#define HAL_EDID_EEPROM_SIZE 128

/* The images written by the flash functions. */
extern const unsigned char dvi_0[HAL_EDID_EEPROM_SIZE];
extern const unsigned char dvi_1[HAL_EDID_EEPROM_SIZE];

/* Reads min(length, 128) bytes from offset 0 in one combined transfer, after
 * an entry trace line at priority 6. hal_dvi_read_edid is the same read
 * without that line: the front end's monitor read logs no entry trace. */
int hal_dvi_retrieve_edid(int port, unsigned char *buffer, unsigned int length);
int hal_dvi_read_edid(int port, unsigned char *buffer, unsigned int length);
int hal_get_edid(unsigned char *buffer);

/* Write (and read back) the port's image, or 0xFF in every byte. */
int hal_flash_dvi_0_edid(void);
int hal_flash_dvi_1_edid(void);
int hal_erase_dvi_0_edid(void);
int hal_erase_dvi_1_edid(void);

/* The checksum that byte 127 must hold for the EEPROM's bytes 0-126:
 * (256 - their sum modulo 256) modulo 256; -1 when a byte cannot be read. */
int hal_get_edid0_checksum(void);
int hal_get_edid1_checksum(void);

/* 1 when the EEPROM holds a block whose byte 127 is the checksum of the
 * rest, -1 otherwise; dumps it to standard error when verbosity > 0. */
int hal_edid_dump_decoder(int port, int verbosity);
int hal_dump_dvi_0_edid_decoder(void);
int hal_dump_dvi_1_edid_decoder(void);
int hal_is_edid_0_checksum_correct_decoder(void);
int hal_is_edid_1_checksum_correct_decoder(void);

/* The dump's verbosity while hal_edid_dump_decoder runs, 0 otherwise. */
extern int verbosity;

/* DVI hot-plug lines, and the state the DVI receiver reports (1 or 0; -1
 * when it cannot be read). */
int hal_assert_dvi_0_hotplug(void);
int hal_assert_dvi_1_hotplug(void);
int hal_negate_dvi_0_hotplug(void);
int hal_negate_dvi_1_hotplug(void);
int hal_get_hotplug_state(int port);

/* Display modes. A mode list is consecutive slots of 16 characters, each a
 * NUL-terminated name such as "1280x1024 60Hz", ended by the first empty
 * slot; lists hold 50 slots. */
#define HAL_MODE_SLOT_SIZE 16
#define HAL_MODE_SLOTS 50
#define HAL_SUPPORTED_MODES 15

/* Fills `modes` (50 slots, zero-filled by the caller) with the supported
 * modes that the monitor on DVI port 0 announces, in its order, and
 * `preferred` (16 characters) with its preferred mode, or with the last mode
 * listed when that one is not supported. Returns the status of the final
 * GPIO change. */
int hal_get_display_resolutions(char *modes, char *preferred);

/* Decodes the monitor's EDID into `list` (50 slots, `*count` used) and its
 * preferred mode; 0, or -1 when the EDID is unreadable or unsupported. */
int hal_get_display_resolution_from_edid(void *list, int *count, char *preferred);

/* Writes the 15 supported mode names into 15 slots. */
int hal_get_vostrane_supported_display_resolutions(char *slots);

/* Copies at most 14 characters of `name` into slot `*count` and counts it;
 * returns the old count, or -1 (nothing written) when the list is full. */
int hal_add_to_list(void *list, int *count, const char *name);

/* 0 when `decoded` is `supported` or its beginning, -1 otherwise. */
int hal_compare(const char *decoded, const char *supported);

/* EDID layout. */
#define EDID_SIZE 128
#define EDID_VERSION 18
#define EDID_REVISION 19
#define EDID_VERSION_1 1
#define EDID_REVISION_3 3
#define EDID_REVISION_4 4
#define EDID_ESTABLISHED_TIMINGS_0 35
#define EDID_ESTABLISHED_TIMINGS_1 36
#define EDID_ESTABLISHED_TIMINGS_2 37
#define EDID_STANDARD_TIMINGS_START 38
#define EDID_STANDARD_TIMINGS_SIZE 16
#define EDID_DETAILED_TIMING_BLOCKS_START 54
#define EDID_DETAILED_TIMING_BLOCK_SIZE 18

/* Established timings, by byte, mode and refresh. */
#define EDID_ET0_VIDEO_MODE_800_600_60 0x01
#define EDID_ET0_VIDEO_MODE_800_600_56 0x02
#define EDID_ET0_VIDEO_MODE_640_480_75 0x04
#define EDID_ET0_VIDEO_MODE_640_480_72 0x08
#define EDID_ET0_VIDEO_MODE_640_480_67 0x10
#define EDID_ET0_VIDEO_MODE_640_480_60 0x20
#define EDID_ET0_VIDEO_MODE_720_400_88 0x40
#define EDID_ET0_VIDEO_MODE_720_400_70 0x80
#define EDID_ET1_VIDEO_MODE_1280_1024_75 0x01
#define EDID_ET1_VIDEO_MODE_1024_768_75 0x02
#define EDID_ET1_VIDEO_MODE_1024_768_70 0x04
#define EDID_ET1_VIDEO_MODE_1024_768_60 0x08
#define EDID_ET1_VIDEO_MODE_1024_768_87 0x10
#define EDID_ET1_VIDEO_MODE_832_624_75 0x20
#define EDID_ET1_VIDEO_MODE_800_600_75 0x40
#define EDID_ET1_VIDEO_MODE_800_600_72 0x80
#define EDID_ET2_VIDEO_MODE_1152_870_75 0x80

#ifdef __cplusplus
}
#endif

#endif
