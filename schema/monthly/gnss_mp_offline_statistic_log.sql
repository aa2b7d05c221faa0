SET NAMES utf8mb4;
SET FOREIGN_KEY_CHECKS = 0;

CREATE TABLE `$rep_table$`  (
  `fmpid` varchar(50) CHARACTER SET utf8 COLLATE utf8_general_ci NOT NULL,
  `fofflinestart` datetime(0) NOT NULL,
  `fofflineend` datetime(0) NOT NULL,
  `fsec` float(10, 2) NULL DEFAULT NULL,
  `ftime` datetime(0) NOT NULL,
  `flasttime` datetime(0) NULL DEFAULT NULL,
  PRIMARY KEY (`fmpid`, `fofflinestart`, `fofflineend`) USING BTREE,
  INDEX `index`(`fmpid`, `fofflinestart`, `fofflineend`) USING BTREE
) ENGINE = InnoDB CHARACTER SET = utf8 COLLATE = utf8_general_ci ROW_FORMAT = Compact;

SET FOREIGN_KEY_CHECKS = 1;
