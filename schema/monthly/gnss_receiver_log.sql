SET NAMES utf8mb4;
SET FOREIGN_KEY_CHECKS = 0;

CREATE TABLE `$rep_table$`  (
  `fid` bigint(20) NOT NULL AUTO_INCREMENT,
  `fname` varchar(20) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,
  `ftime` datetime(0) NULL DEFAULT CURRENT_TIMESTAMP(0),
  `ftime2` datetime(0) NULL DEFAULT NULL,
  `fgrade` varchar(30) CHARACTER SET utf8 COLLATE utf8_general_ci NULL DEFAULT NULL,
  `fglogdata` text CHARACTER SET utf8 COLLATE utf8_general_ci NULL,
  `fsrc` text CHARACTER SET utf8 COLLATE utf8_general_ci NULL,
  PRIMARY KEY (`fid`) USING BTREE,
  INDEX `findex`(`fid`, `fname`) USING BTREE
) ENGINE = InnoDB AUTO_INCREMENT = 29986840 CHARACTER SET = utf8 COLLATE = utf8_general_ci ROW_FORMAT = Compact;

SET FOREIGN_KEY_CHECKS = 1;
