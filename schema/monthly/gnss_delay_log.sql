SET NAMES utf8mb4;
SET FOREIGN_KEY_CHECKS = 0;

CREATE TABLE `$rep_table$`  (
  `fid` varchar(20) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,
  `ftype` int(11) NOT NULL,
  `ftime` datetime(0) NULL DEFAULT CURRENT_TIMESTAMP(0),
  `fspeed` float(20, 0) NULL DEFAULT NULL,
  `fdelay` float(20, 2) NULL DEFAULT NULL,
  `fuptime` datetime(0) NULL DEFAULT CURRENT_TIMESTAMP(0),
  INDEX `mp_time`(`fid`, `ftime`) USING BTREE
) ENGINE = InnoDB CHARACTER SET = utf8 COLLATE = utf8_general_ci ROW_FORMAT = Compact;

SET FOREIGN_KEY_CHECKS = 1;
