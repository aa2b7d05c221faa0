SET NAMES utf8mb4;
SET FOREIGN_KEY_CHECKS = 0;

CREATE TABLE `$rep_table$`  (
  `fid` bigint(11) NOT NULL AUTO_INCREMENT,
  `fname` varchar(20) CHARACTER SET utf8 COLLATE utf8_general_ci NULL DEFAULT NULL,
  `ftype` int(11) NULL DEFAULT NULL,
  `ftime` datetime(0) NULL DEFAULT NULL,
  `fgrade` varchar(10) CHARACTER SET utf8 COLLATE utf8_general_ci NULL DEFAULT NULL,
  `fglogdata` text CHARACTER SET utf8 COLLATE utf8_general_ci NULL,
  `fsrc` text CHARACTER SET utf8 COLLATE utf8_general_ci NULL,
  PRIMARY KEY (`fid`) USING BTREE,
  INDEX `index`(`fid`, `fname`) USING BTREE
) ENGINE = InnoDB AUTO_INCREMENT = 2075522 CHARACTER SET = utf8 COLLATE = utf8_general_ci ROW_FORMAT = Compact;

SET FOREIGN_KEY_CHECKS = 1;
