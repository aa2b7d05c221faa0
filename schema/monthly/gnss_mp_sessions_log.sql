SET NAMES utf8mb4;
SET FOREIGN_KEY_CHECKS = 0;

CREATE TABLE `$rep_table$`  (
  `fid` int(11) NOT NULL AUTO_INCREMENT,
  `fmpid` varchar(50) CHARACTER SET utf8 COLLATE utf8_general_ci NULL DEFAULT NULL,
  `fsessionid` varchar(50) CHARACTER SET utf8 COLLATE utf8_general_ci NULL DEFAULT NULL,
  `fsendbyte` float(20, 0) NULL DEFAULT NULL,
  `frecvbyte` float(20, 0) NULL DEFAULT NULL,
  `fstarttime` datetime(0) NULL DEFAULT NULL,
  `flasttime` datetime(0) NULL DEFAULT NULL,
  `ffrom` varchar(50) CHARACTER SET utf8 COLLATE utf8_general_ci NULL DEFAULT NULL,
  `fstatus` int(11) NULL DEFAULT 1,
  PRIMARY KEY (`fid`) USING BTREE
) ENGINE = InnoDB AUTO_INCREMENT = 4797515 CHARACTER SET = utf8 COLLATE = utf8_general_ci ROW_FORMAT = Compact;

SET FOREIGN_KEY_CHECKS = 1;
